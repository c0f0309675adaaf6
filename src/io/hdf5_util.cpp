// Generic HDF5 plumbing shared by the file formats.
#include "io/hdf5_util.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>
#include <type_traits>
#include <variant>

#include "sonivex/array.hpp"

namespace sonivex::h5 {

namespace {

// What the current error stack says, then the stack is cleared: the
// outermost (API-level) and innermost (where it was detected) descriptions,
// and whether an entry reports a missing object.
struct error_stack {
    // The outer description, followed by the inner one in parentheses when the two differ.
    std::string text;
    bool not_found = false;
};

// Walks from the API call towards the place of the error: entry 0 sets `outer`, and each entry
// overwrites `inner`, so the last one visited remains. Clearing the stack afterwards keeps a later
// failure from being reported with this text.
error_stack take_error_stack() {
    struct walk_state {
        std::string outer, inner;
        bool not_found = false;
    } state;
    // HDF5 calls this from C code, which no exception may cross. A failed string copy therefore
    // ends the walk with -1, and what was gathered so far is still used.
    auto visit = [](unsigned n, const H5E_error2_t* e, void* data) noexcept -> herr_t {
        auto* s = static_cast<walk_state*>(data);
        try {
            std::string desc = e->desc ? e->desc : "";
            if (n == 0) s->outer = desc;
            s->inner = std::move(desc);
            if (e->min_num == H5E_NOTFOUND) s->not_found = true;
        } catch (...) {
            return -1;
        }
        return 0;
    };
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, visit, &state);
    H5Eclear2(H5E_DEFAULT);
    if (state.outer.empty()) return {state.inner, state.not_found};
    if (state.inner.empty() || state.inner == state.outer) return {state.outer, state.not_found};
    return {state.outer + " (" + state.inner + ")", state.not_found};
}

std::string take_error_stack_text() { return take_error_stack().text; }

// The stack has to be read before any further HDF5 call replaces it. `name` is passed on only when
// the stack reports a missing object; one that exists but cannot be opened gives an error without
// it, and rethrow_hdf5_error treats the two differently.
template <class Handle>
Handle open_object(hid_t id, const char* function, const char* name) {
    if (id < 0) {
        error_stack stack = take_error_stack();
        throw hdf5_error(function, std::move(stack.text), stack.not_found ? name : "");
    }
    return Handle(id);
}

}  // namespace

// The base class is initialised before the members, so `function` and `detail` have not been moved
// from when the message is chosen.
hdf5_error::hdf5_error(std::string function, std::string detail, std::string missing_object)
    : std::runtime_error(detail.empty() ? function : detail),
      function_(std::move(function)),
      detail_(std::move(detail)),
      missing_object_(std::move(missing_object)) {}

// The static makes the version check and H5open run once, even with several threads arriving
// together. Switching off the automatic printing is repeated on each call because thread-safe
// builds of HDF5 keep an error stack per thread.
void library_start() {
    static const bool started = [] {
        H5check();
        return H5open() >= 0;
    }();
    (void)started;
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
}

// Hands the id back so that it can wrap a call in place. The exception takes the error stack's
// text and leaves the stack empty.
hid_t check_id(hid_t id, const char* function) {
    if (id < 0) throw hdf5_error(function, take_error_stack_text());
    return id;
}

// Values of zero and above pass through, so yes/no answers and counts can be checked and used in
// one expression, as in link_exists.
herr_t check_status(herr_t status, const char* function) {
    if (status < 0) throw hdf5_error(function, take_error_stack_text());
    return status;
}

// Call it only inside a catch block: a bare `throw` with no current exception ends the program.
// Types without a handler here, such as std::logic_error or std::bad_alloc, pass through unchanged
// and without the context.
void rethrow_hdf5_error(const std::string& context) {
    try {
        throw;
    } catch (const hdf5_error& e) {
        std::string message = context + ": " + (e.detail().empty() ? e.function() : e.detail());
        // A missing object means that the file could be read but is not laid out as expected,
        // hence a layout_error instead of a plain runtime_error.
        if (!e.missing_object().empty())
            throw layout_error(message, "it has no '" + e.missing_object() + "' object");
        throw std::runtime_error(message);
    } catch (const std::system_error& e) {
        throw std::runtime_error(context + ": " + e.what());
    } catch (const contextual_layout_error& e) {
        throw layout_error(context + ": " + e.what(), e.problem());
    } catch (const refused_target& e) {
        throw std::runtime_error(context + ": " + e.what());
    }
}

// The most rows that fit in 1 MiB, but never more than there are: rows of 16384 bytes give 64 per
// chunk, or 10 when the matrix has only 10. A row above 1 MiB gets a chunk to itself, and empty
// extents give 1 because HDF5 refuses a chunk dimension of zero.
std::uint64_t chunk_rows_for(std::uint64_t rows, std::uint64_t row_bytes) {
    constexpr std::uint64_t target = 1048576;
    if (rows == 0 || row_bytes == 0 || row_bytes > target) return 1;
    return std::min(rows, target / row_bytes);
}

namespace {

// HDF5 calls this when it is about to follow an external link, and a negative result makes the
// lookup fail. That also stops links require_link_inside does not look at: one in the middle of a
// path, or one that a soft link leads to.
herr_t refuse_external_link(const char*, const char*, const char*, const char*, unsigned*, hid_t,
                            void*) noexcept {
    return -1;
}

// The file `loc` belongs to, for messages.
std::string file_name_of(hid_t loc) {
    // The first call, without a buffer, gives the length without the terminating null; the second
    // needs room for one more byte. A failure only costs the name: this text is part of another
    // error's message, which must not be replaced by a new error.
    const ssize_t n = H5Fget_name(loc, nullptr, 0);
    if (n <= 0) {
        H5Eclear2(H5E_DEFAULT);
        return "the file";
    }
    std::string name(static_cast<std::size_t>(n) + 1, '\0');
    if (H5Fget_name(loc, name.data(), name.size()) < 0) {
        H5Eclear2(H5E_DEFAULT);
        return "the file";
    }
    name.resize(static_cast<std::size_t>(n));
    return name;
}

// The layout_error carries the problem twice, once behind the file's name as the message and once
// alone, for callers that put their own context in front.
[[noreturn]] void refuse_outside(hid_t loc, const std::string& name, const char* how) {
    const std::string what = "'" + name + "' stores its data outside the file (" + how + "); refused";
    throw layout_error(file_name_of(loc) + ": " + what, what);
}

// The link access properties with the refusal above; access properties of
// groups and datasets are link access properties as well.
plist refusing_access(hid_t cls) {
    plist p(H5Pcreate(cls), "H5Pcreate");
    check_status(H5Pset_elink_cb(p.get(), refuse_external_link, nullptr), "H5Pset_elink_cb");
    return p;
}

}  // namespace

plist inside_links() { return refusing_access(H5P_LINK_ACCESS); }

// Looks at the link itself without following it. Hard and soft links pass, the target of a soft
// link being resolved later under the refusing access list; external and user-defined links are
// refused.
void require_link_inside(hid_t loc, const char* name) {
    const plist lapl = inside_links();
    // Only a link that exists has a type; a missing one is reported by the open.
    if (check_status(H5Lexists(loc, name, lapl.get()), "H5Lexists") <= 0) return;
    H5L_info_t info{};
    check_status(H5Lget_info(loc, name, &info, lapl.get()), "H5Lget_info");
    if (info.type != H5L_TYPE_HARD && info.type != H5L_TYPE_SOFT)
        refuse_outside(loc, name, "a link to another file");
}

// A dataset reached through an ordinary link can still keep its values elsewhere, in external raw
// files or as a virtual dataset mapped onto others. Its creation properties tell, and they can be
// read only once it is open.
void require_stored_inside(hid_t dataset_id, const std::string& name) {
    plist dcpl(H5Dget_create_plist(dataset_id), "H5Dget_create_plist");
    const int external = H5Pget_external_count(dcpl.get());
    // The function returns its own negative value on failure; passing -1 to check_status turns
    // that into an hdf5_error with the stack's text. The same idiom recurs below for results that
    // are not a herr_t.
    if (external < 0) check_status(-1, "H5Pget_external_count");
    if (external > 0) refuse_outside(dataset_id, name, "external storage");
    const H5D_layout_t layout = H5Pget_layout(dcpl.get());
    if (layout < 0) check_status(-1, "H5Pget_layout");
    if (layout == H5D_VIRTUAL) refuse_outside(dataset_id, name, "a virtual dataset");
}

group open_group(hid_t loc, const char* name) {
    require_link_inside(loc, name);
    const plist gapl = refusing_access(H5P_GROUP_ACCESS);
    return open_object<group>(H5Gopen2(loc, name, gapl.get()), "H5Gopen2", name);
}

// Three checks in a fixed order: the link, the open under the refusing access list, then the
// storage. When the last one throws, `d` closes the dataset on the way out.
dataset open_dataset(hid_t loc, const char* name) {
    require_link_inside(loc, name);
    const plist dapl = refusing_access(H5P_DATASET_ACCESS);
    dataset d = open_object<dataset>(H5Dopen2(loc, name, dapl.get()), "H5Dopen2", name);
    require_stored_inside(d.get(), name);
    return d;
}

// Tells only whether the link is there: a soft link whose target is gone counts as existing, and
// opening it still fails.
bool link_exists(hid_t loc, const char* name) {
    const plist lapl = inside_links();
    return check_status(H5Lexists(loc, name, lapl.get()), "H5Lexists") > 0;
}

// Without stored object times, the same content written at another moment does not differ by its
// timestamps.
plist untimed_creation(hid_t cls) {
    plist p(H5Pcreate(cls), "H5Pcreate");
    check_status(H5Pset_obj_track_times(p.get(), false), "H5Pset_obj_track_times");
    return p;
}

// HDF5 applies filters to chunked datasets only, so the chunk shape has to be set along with the
// compression. `chunk` must have `rank` entries.
plist deflate_chunked(int rank, const hsize_t* chunk) {
    plist dcpl = untimed_creation(H5P_DATASET_CREATE);
    check_status(H5Pset_chunk(dcpl.get(), rank, chunk), "H5Pset_chunk");
    check_status(H5Pset_deflate(dcpl.get(), deflate_level), "H5Pset_deflate");
    return dcpl;
}

namespace {

// HDF5 1.10 trusts the storage size recorded for a contiguous or compact
// dataset and reads past its buffers when that is smaller than the extents
// need (later releases refuse such files). Such a dataset is refused before
// it is read. Contiguous storage never written (size 0) reads as fill values.
void require_storage_fits(hid_t dataset_id, std::uint64_t elements) {
    {
        // Likewise for a number type whose bits lie outside its own bytes:
        // converting it writes past the conversion buffers.
        datatype type(H5Dget_type(dataset_id), "H5Dget_type");
        const H5T_class_t cls = H5Tget_class(type.get());
        if (cls == H5T_INTEGER || cls == H5T_FLOAT) {
            const std::size_t bits = 8 * H5Tget_size(type.get());
            const int offset = H5Tget_offset(type.get());
            const std::size_t precision = H5Tget_precision(type.get());
            // Means offset + precision <= bits, arranged so that nothing can wrap: the subtraction
            // is reached only when precision <= bits. For a 2-byte type of 16 bits precision,
            // offset 0 passes, while offset 4 fails because 4 > 16 - 16.
            bool fits = offset >= 0 && precision > 0 && precision <= bits &&
                        static_cast<std::size_t>(offset) <= bits - precision;
            // Sign, exponent and mantissa each have to lie within the precision. A 16-bit half
            // passes: sign 15 < 16, exponent 10 + 5 <= 16, mantissa 0 + 10 <= 16.
            if (fits && cls == H5T_FLOAT) {
                std::size_t spos = 0, epos = 0, esize = 0, mpos = 0, msize = 0;
                fits = H5Tget_fields(type.get(), &spos, &epos, &esize, &mpos, &msize) >= 0 &&
                       spos < precision && esize > 0 && epos + esize <= precision && msize > 0 &&
                       mpos + msize <= precision;
            }
            if (!fits) throw hdf5_error("H5Dread", "invalid number type");
        }
    }
    plist dcpl(H5Dget_create_plist(dataset_id), "H5Dget_create_plist");
    const H5D_layout_t layout = H5Pget_layout(dcpl.get());
    // A compressed chunked dataset rightly takes fewer bytes than its extents need, so the
    // comparison makes sense for these two layouts only.
    if (layout != H5D_CONTIGUOUS && layout != H5D_COMPACT) return;
    const hsize_t stored = H5Dget_storage_size(dataset_id);
    if (stored == 0 && layout == H5D_CONTIGUOUS) return;
    datatype type(H5Dget_type(dataset_id), "H5Dget_type");
    const std::size_t size = H5Tget_size(type.get());
    if (size == 0) check_status(-1, "H5Tget_size");
    // Dividing avoids the overflow that elements * size could have. 1000 stored bytes of a 4-byte
    // type hold 250 elements; 251 are refused.
    if (elements > stored / size)
        throw hdf5_error("H5Dread", "dataset storage is smaller than its extents");
}

}  // namespace

matrix_extents matrix_extents_of(hid_t dataset_id, const layout_rule& rank_rule) {
    dataspace space(H5Dget_space(dataset_id), "H5Dget_space");
    const int rank = check_status(H5Sget_simple_extent_ndims(space.get()), "H5Sget_simple_extent_ndims");
    // The rank has to be settled first: the call below writes one entry per dimension, and the
    // arrays have room for two.
    if (rank != 2) throw layout_error(rank_rule);
    hsize_t dims[2] = {0, 0}, limits[2] = {0, 0};
    check_status(H5Sget_simple_extent_dims(space.get(), dims, limits), "H5Sget_simple_extent_dims");
    // HDF5 1.10 accepts a dataspace larger than its own maximum (later
    // releases refuse it as corrupt); its extents are then not to be trusted.
    for (int k = 0; k < 2; ++k)
        if (limits[k] != H5S_UNLIMITED && dims[k] > limits[k])
            throw hdf5_error("H5Sget_simple_extent_dims", "dataspace dim " + std::to_string(k) +
                                                              " size of " + std::to_string(dims[k]) +
                                                              " is greater than maxdim size of " +
                                                              std::to_string(limits[k]));
    std::uint64_t elements = 0;
    if (!__builtin_mul_overflow(dims[0], dims[1], &elements)) require_storage_fits(dataset_id, elements);
    return {dims[0], dims[1]};
}

// `type` serves as both file and memory type, so the values are stored as they lie in memory. Rank
// 0 makes a scalar and never reads `dims`.
void write_contiguous(hid_t loc, const char* name, hid_t type, int rank, const hsize_t* dims,
                      const void* values) {
    dataspace space(rank == 0 ? H5Screate(H5S_SCALAR) : H5Screate_simple(rank, dims, nullptr),
                    "H5Screate");
    const plist dcpl = untimed_creation(H5P_DATASET_CREATE);
    dataset d(H5Dcreate2(loc, name, type, space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT),
              "H5Dcreate2");
    // Starts at 1, so a scalar is written too. One dimension of zero makes the product zero: the
    // dataset is then created but nothing is written, and `values` is not read.
    hsize_t n = 1;
    for (int i = 0; i < rank; ++i) n *= dims[i];
    if (n > 0) check_status(H5Dwrite(d.get(), type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values), "H5Dwrite");
}

namespace {

// The file and memory dataspaces of rows [row0, row0 + rows) of a 2-D dataset.
struct row_block_spaces {
    dataspace file, memory;
};

// For rows 100 to 149 of an 8-column matrix the file selection starts at {100, 0} with count {50,
// 8}, and the memory space is a plain 50 x 8. The caller's buffer therefore holds just the block,
// starting at its first element.
row_block_spaces select_row_block(hid_t dataset_id, std::uint64_t row0, std::uint64_t rows,
                                  std::uint64_t cols) {
    dataspace file_space(H5Dget_space(dataset_id), "H5Dget_space");
    const hsize_t start[2] = {row0, 0}, count[2] = {rows, cols};
    check_status(H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, start, nullptr, count, nullptr),
                 "H5Sselect_hyperslab");
    return {std::move(file_space), dataspace(H5Screate_simple(2, count, nullptr), "H5Screate_simple")};
}

}  // namespace

void write_row_block(hid_t dataset_id, hid_t mem_type, std::uint64_t row0, std::uint64_t rows,
                     std::uint64_t cols, const void* block) {
    // An empty block leaves the file alone, and `block` may then be null.
    if (rows == 0 || cols == 0) return;
    const row_block_spaces spaces = select_row_block(dataset_id, row0, rows, cols);
    check_status(
        H5Dwrite(dataset_id, mem_type, spaces.memory.get(), spaces.file.get(), H5P_DEFAULT, block),
        "H5Dwrite");
}

void read_row_block(hid_t dataset_id, hid_t mem_type, std::uint64_t row0, std::uint64_t rows,
                    std::uint64_t cols, void* block) {
    const row_block_spaces spaces = select_row_block(dataset_id, row0, rows, cols);
    // HDF5 converts from the stored element type to mem_type while reading, so the buffer needs
    // room for rows * cols elements of mem_type, not of the file's type.
    check_status(
        H5Dread(dataset_id, mem_type, spaces.memory.get(), spaces.file.get(), H5P_DEFAULT, block),
        "H5Dread");
}

namespace {

// With H5T_VARIABLE as the size, each element is a pointer to a string instead of bytes in place.
// read_strings passes the character set of the file type, so that both types agree.
datatype string_type(std::size_t size, H5T_cset_t cset) {
    datatype t(H5Tcopy(H5T_C_S1), "H5Tcopy");
    check_status(H5Tset_size(t.get(), size), "H5Tset_size");
    check_status(H5Tset_cset(t.get(), cset), "H5Tset_cset");
    return t;
}

// Length of the well-formed UTF-8 sequence at text[i], 0 when there is none.
std::size_t utf8_sequence(const std::string& text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    // Needs i < text.size(); both callers loop under that condition.
    const unsigned char b = byte(i);
    if (b < 0x80) return 1;
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        // The narrowed range of the second byte rules out overlong forms, here and for 0xF0, and
        // values above U+10FFFF for 0xF4.
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // Comes before the following bytes are looked at, so a sequence cut off by the end of the text
    // is not read past it.
    if (i + n > text.size()) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    return n;
}

[[noreturn]] void throw_too_large(hid_t owner, std::uint64_t bytes) {
    const std::string what = object_name(owner) + " declares more than " +
                             std::to_string(metadata_limit_bytes >> 20) + " MiB of metadata (" +
                             std::to_string(bytes) + " bytes or more); refused";
    throw layout_error(file_name_of(owner) + ": " + what, what);
}

// Reads `n` elements of the string file type `ftype` of dataset or attribute
// `owner` through read(mem_type, buffer), at most metadata_limit_bytes of them.
template <class Read>
std::vector<std::string> read_strings(hid_t owner, hid_t ftype, std::uint64_t n, Read&& read) {
    const H5T_cset_t cset = H5Tget_cset(ftype);
    if (cset < 0) check_status(-1, "H5Tget_cset");
    std::vector<std::string> out;
    const htri_t variable = check_status(H5Tis_variable_str(ftype), "H5Tis_variable_str");
    if (variable > 0) {
        // The count comes from the file, so the pointer table is measured against the limit before
        // it is allocated, by division because the product could wrap.
        if (n > metadata_limit_bytes / sizeof(char*)) throw_too_large(owner, n * sizeof(char*));
        datatype mem = string_type(H5T_VARIABLE, cset);
        std::vector<char*> ptrs(static_cast<std::size_t>(n), nullptr);
        if (n > 0) read(mem.get(), ptrs.data());
        // Releases the library's strings even when copying them fails.
        struct release {
            std::vector<char*>& p;
            ~release() {
                for (char* s : p)
                    if (s) H5free_memory(s);
            }
        } guard{ptrs};
        out.reserve(ptrs.size());
        std::uint64_t total = 0;
        for (const char* s : ptrs) {
            // A null pointer is read as an empty string.
            out.push_back(valid_utf8(s ? s : ""));
            // The lengths of variable strings are known only after the read, so the limit on their
            // bytes is applied while they are copied.
            total += out.back().size();
            if (total > metadata_limit_bytes) throw_too_large(owner, total);
        }
        return out;
    }
    const std::size_t size = H5Tget_size(ftype);
    if (size == 0) check_status(-1, "H5Tget_size");
    // For fixed-width strings the whole size is known in advance and is checked before any
    // allocation; testing n first avoids a division by zero.
    if (n != 0 && size > metadata_limit_bytes / n) throw_too_large(owner, n * size);
    datatype mem = string_type(size, cset);
    // With the same padding as the file, the bytes arrive unchanged. The null-terminated default
    // of string_type would cost a string that fills its whole width the last character in a
    // conversion.
    const H5T_str_t pad = H5Tget_strpad(ftype);
    if (pad < 0) check_status(-1, "H5Tget_strpad");
    check_status(H5Tset_strpad(mem.get(), pad), "H5Tset_strpad");
    std::vector<char> bytes(checked_product(n, size, matrix_overflow_message));
    if (!bytes.empty()) read(mem.get(), bytes.data());
    out.reserve(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
        const char* first = bytes.data() + i * size;
        // Only trailing nulls are dropped: a width-4 element holding "ab" and two nulls gives
        // "ab", while trailing spaces stay.
        std::size_t len = size;
        while (len > 0 && first[len - 1] == '\0') --len;
        out.push_back(valid_utf8(std::string(first, len)));
    }
    return out;
}

// A scalar space counts as one element, a null space as none.
std::uint64_t space_element_count(hid_t space_id) {
    const hssize_t n = H5Sget_simple_extent_npoints(space_id);
    if (n < 0) check_status(-1, "H5Sget_simple_extent_npoints");
    return static_cast<std::uint64_t>(n);
}

}  // namespace

// Returns the quoted path without its leading slash, so /X becomes 'X'. Like file_name_of it
// swallows failures, since it only helps to word other messages.
std::string object_name(hid_t id) {
    const ssize_t n = H5Iget_name(id, nullptr, 0);
    std::string name(n > 0 ? static_cast<std::size_t>(n) + 1 : 0, '\0');
    if (n <= 0 || H5Iget_name(id, name.data(), name.size()) < 0) {
        H5Eclear2(H5E_DEFAULT);
        return "a dataset";
    }
    name.resize(static_cast<std::size_t>(n));
    if (!name.empty() && name.front() == '/') name.erase(0, 1);
    return "'" + name + "'";
}

void require_at_most(hid_t dataset_id, std::uint64_t count, std::uint64_t limit,
                     std::uint64_t element_bytes) {
    if (count <= limit) return;
    // Rounded down, and left out of the message when it comes to zero: 1048576 elements of 8 bytes
    // give 8 MiB, while 1000 of 4 bytes give none.
    const std::uint64_t mib = limit * element_bytes >> 20;
    const std::string what = object_name(dataset_id) + " declares " + std::to_string(count) +
                             " elements, more than the " + std::to_string(limit) +
                             (mib > 0 ? " (" + std::to_string(mib) + " MiB)" : std::string()) +
                             " it may hold; refused";
    throw layout_error(file_name_of(dataset_id) + ": " + what, what);
}

// Well-formed text comes back unchanged. Otherwise each byte that starts no valid sequence becomes
// U+FFFD and the scan goes on with the next byte, so 'a', 0xFF, 'b' turns into 'a', U+FFFD, 'b'.
// The result can be longer than the input, as the replacement takes three bytes.
std::string valid_utf8(std::string text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t n = utf8_sequence(text, i);
        if (n == 0) break;
        i += n;
    }
    if (i == text.size()) return text;
    std::string out = text.substr(0, i);
    while (i < text.size()) {
        const std::size_t n = utf8_sequence(text, i);
        if (n > 0) {
            out.append(text, i, n);
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// Also checks that the storage holds that many elements, so a caller can size its buffer by the
// result and read the whole dataset.
std::uint64_t element_count(hid_t dataset_id) {
    dataspace space(H5Dget_space(dataset_id), "H5Dget_space");
    const std::uint64_t n = space_element_count(space.get());
    require_storage_fits(dataset_id, n);
    return n;
}

void write_vector_dataset(hid_t loc, const char* name, hid_t mem_type, const void* values,
                          std::uint64_t count) {
    const hsize_t dims[1] = {count};
    dataspace space(H5Screate_simple(1, dims, nullptr), "H5Screate_simple");
    plist dcpl = untimed_creation(H5P_DATASET_CREATE);
    if (count > 0) {
        // Only non-empty vectors are chunked, since a chunk may not have a dimension of zero.
        // Short ones get a single chunk of their own length.
        const hsize_t chunk[1] = {std::min(count, vector_chunk_max)};
        dcpl = deflate_chunked(1, chunk);
    }
    dataset d(H5Dcreate2(loc, name, mem_type, space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT),
              "H5Dcreate2");
    if (count > 0)
        check_status(H5Dwrite(d.get(), mem_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values), "H5Dwrite");
}

void write_string_dataset(hid_t loc, const char* name, const std::vector<std::string>& strings) {
    // HDF5 has no strings of size zero, so a list of empty strings still gets a width of 1.
    std::size_t width = 1;
    // The longest string fills its element without a terminating null; read_strings does not need
    // one.
    for (const std::string& s : strings) width = std::max(width, s.size());
    const hsize_t dims[1] = {strings.size()};
    dataspace space(H5Screate_simple(1, dims, nullptr), "H5Screate_simple");
    datatype type(H5Tcopy(H5T_C_S1), "H5Tcopy");
    check_status(H5Tset_size(type.get(), width), "H5Tset_size");
    plist dcpl = untimed_creation(H5P_DATASET_CREATE);
    if (!strings.empty()) {
        const hsize_t chunk[1] = {1};
        dcpl = deflate_chunked(1, chunk);
    }
    dataset d(H5Dcreate2(loc, name, type.get(), space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT),
              "H5Dcreate2");
    if (strings.empty()) return;
    // Zero-filled, so shorter strings end in nulls: "ab" and "abcd" have width 4 and are stored as
    // "ab", two nulls, "abcd".
    std::vector<char> buffer(checked_product(strings.size(), width, matrix_overflow_message), '\0');
    for (std::size_t i = 0; i < strings.size(); ++i)
        std::memcpy(buffer.data() + i * width, strings[i].data(), strings[i].size());
    check_status(H5Dwrite(d.get(), type.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, buffer.data()),
                 "H5Dwrite");
}

std::vector<std::string> read_string_dataset(hid_t dataset_id) {
    const std::uint64_t n = element_count(dataset_id);
    datatype ftype(H5Dget_type(dataset_id), "H5Dget_type");
    // Checked before read_strings, whose queries about character set and padding make sense for
    // string types only.
    if (H5Tget_class(ftype.get()) != H5T_STRING) throw layout_error(not_strings);
    return read_strings(dataset_id, ftype.get(), n, [&](hid_t mem, void* buf) {
        check_status(H5Dread(dataset_id, mem, H5S_ALL, H5S_ALL, H5P_DEFAULT, buf), "H5Dread");
    });
}

// ---------------------------------------------------------------- attributes

namespace {

void write_scalar_attribute(hid_t group_id, const char* name, hid_t type, const void* value) {
    dataspace space(H5Screate(H5S_SCALAR), "H5Screate");
    attribute a(H5Acreate2(group_id, name, type, space.get(), H5P_DEFAULT, H5P_DEFAULT), "H5Acreate2");
    check_status(H5Awrite(a.get(), type, value), "H5Awrite");
}

}  // namespace

void write_attribute(hid_t g, const char* name, std::int64_t v) {
    write_scalar_attribute(g, name, H5T_NATIVE_INT64, &v);
}
void write_attribute(hid_t g, const char* name, double v) {
    write_scalar_attribute(g, name, H5T_NATIVE_DOUBLE, &v);
}
void write_attribute(hid_t g, const char* name, bool v) {
    // Stored as one unsigned byte, which read_attribute_value gives back as the integer 0 or 1.
    const std::uint8_t byte = v ? 1 : 0;
    write_scalar_attribute(g, name, H5T_NATIVE_UINT8, &byte);
}
// Among these overloads a string literal would pick the bool one, because pointer to bool is a
// standard conversion; pass a std::string.
void write_attribute(hid_t g, const char* name, const std::string& v) {
    datatype type = string_type(H5T_VARIABLE, H5T_CSET_UTF8);
    // The value of a variable-length string is a pointer, so HDF5 gets the address of `chars`. The
    // text ends at the first null in `v`.
    const char* chars = v.c_str();
    write_scalar_attribute(g, name, type.get(), &chars);
}

// Gives the first element as a string, a double or a 64-bit integer according to the stored class,
// and nothing for an attribute without elements.
std::optional<attribute_value> read_attribute_value(hid_t attr_id) {
    dataspace space(H5Aget_space(attr_id), "H5Aget_space");
    const std::uint64_t n = space_element_count(space.get());
    if (n == 0) return std::nullopt;
    datatype ftype(H5Aget_type(attr_id), "H5Aget_type");
    const H5T_class_t cls = H5Tget_class(ftype.get());
    if (cls == H5T_STRING) {
        return read_strings(
                   attr_id, ftype.get(), n,
                   [&](hid_t mem, void* buf) { check_status(H5Aread(attr_id, mem, buf), "H5Aread"); })
            .front();
    }
    // Only the first element is kept, yet HDF5 reads an attribute whole.
    if (n > metadata_limit_bytes / 8) throw_too_large(attr_id, n * 8);
    if (cls == H5T_FLOAT) {
        std::vector<double> v(static_cast<std::size_t>(n));
        check_status(H5Aread(attr_id, H5T_NATIVE_DOUBLE, v.data()), "H5Aread");
        return v.front();
    }
    std::vector<std::int64_t> v(static_cast<std::size_t>(n));
    if (H5Aread(attr_id, H5T_NATIVE_INT64, v.data()) >= 0) return v.front();
    // Types that do not convert to int64 may still convert to one unsigned byte.
    H5Eclear2(H5E_DEFAULT);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(n));
    check_status(H5Aread(attr_id, H5T_NATIVE_UINT8, bytes.data()), "H5Aread");
    return static_cast<std::int64_t>(bytes.front());
}

std::vector<std::string> attribute_names(hid_t loc) {
    std::vector<std::string> names;
    // Called from C code like the visitor in take_error_stack: an exception becomes -1, which
    // stops the iteration and makes check_status throw.
    auto collect = [](hid_t, const char* name, const H5A_info_t*, void* data) noexcept -> herr_t {
        try {
            static_cast<std::vector<std::string>*>(data)->emplace_back(name);
        } catch (...) {
            return -1;
        }
        return 0;
    };
    // HDF5 1.10 releases a half-built attribute table (entries never set)
    // when an attribute message fails to decode inside H5Aiterate2. Looking
    // up a name decodes every attribute message first, and reports such a
    // message as an ordinary error.
    check_status(H5Aexists(loc, "\x01"), "H5Aexists");
    hsize_t position = 0;
    // The names come in increasing order of name, not in the order the attributes were created.
    check_status(H5Aiterate2(loc, H5_INDEX_NAME, H5_ITER_INC, &position, collect, &names),
                 "H5Aiterate2");
    return names;
}

}  // namespace sonivex::h5
