// Screening walk over an HDF5 file: every object, attribute and stored chunk.
#include "sonivex/io/screen.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "io/file_names.hpp"
#include "io/hdf5_util.hpp"
#include "io/read_only_file.hpp"

namespace sonivex {

namespace {

// The message names the object but not the file; screen_file puts the path in front when the
// exception reaches it.
[[noreturn]] void problem(const std::string& where, const std::string& what) {
    throw std::runtime_error(where + ": " + what);
}

// H5Ovisit2 passes "." as the name of the object the walk starts from, here the root group.
std::string object_label(const std::string& name) {
    return name == "." ? std::string("the root group") : "'" + name + "'";
}

// Bytes of `count` elements of `size` bytes, or nothing when that overflows.
bool bytes_of(std::uint64_t count, std::uint64_t size, std::uint64_t& out) {
    // Dividing the maximum tests for overflow without causing it; a `size` of 0 skips the division
    // and gives 0 bytes.
    if (size != 0 && count > std::numeric_limits<std::uint64_t>::max() / size) return false;
    out = count * size;
    return true;
}

std::uint64_t selected_points(hid_t space_id) {
    // Counts the whole extent, whatever is selected: 1 for a scalar dataspace, 0 for a null one.
    const hssize_t n = H5Sget_simple_extent_npoints(space_id);
    if (n < 0) h5::check_status(-1, "H5Sget_simple_extent_npoints");
    return static_cast<std::uint64_t>(n);
}

// The memory form of a stored type, in which HDF5 converts and decodes it
// (variable-length data included: it is read from the global heap).
h5::datatype native_type_of(hid_t stored) {
    return h5::datatype(H5Tget_native_type(stored, H5T_DIR_ASCEND), "H5Tget_native_type");
}

// Reads `points` elements through `read` into a buffer of the memory type,
// then returns what variable-length reads allocated.
template <class Read>
void read_elements(hid_t memory_type, hid_t space_id, std::uint64_t bytes, Read&& read) {
    // At least one byte, so that the read gets a real pointer even when there are no elements.
    std::vector<unsigned char> buffer(static_cast<std::size_t>(std::max<std::uint64_t>(bytes, 1)));
    h5::check_status(read(buffer.data()), "read");
    // HDF5 puts variable-length strings in the string class, not in H5T_VLEN, so they need their
    // own test. The memory they point to belongs to HDF5's allocation, and freeing `buffer` alone
    // would leak it.
    if (H5Tdetect_class(memory_type, H5T_VLEN) > 0 || H5Tis_variable_str(memory_type) > 0)
        h5::check_status(H5Dvlen_reclaim(memory_type, space_id, H5P_DEFAULT, buffer.data()),
                         "H5Dvlen_reclaim");
}

[[noreturn]] void attribute_too_large(const std::string& name, const screen_limits& limits) {
    problem(object_label(name),
            "an attribute declares more than " + std::to_string(limits.attribute_bytes >> 20) + " MiB");
}

// The attributes' names and stored sizes, in one pass in storage order.
std::vector<std::string> attribute_names(hid_t object, const std::string& name,
                                         const screen_limits& limits) {
    struct state {
        std::vector<std::string> names;
        std::uint64_t limit;
        bool too_large = false;
    } s{{}, limits.attribute_bytes};
    hsize_t position = 0;
    const herr_t status = H5Aiterate2(
        object, H5_INDEX_NAME, H5_ITER_NATIVE, &position,
        [](hid_t, const char* attr, const H5A_info_t* info, void* data) noexcept -> herr_t {
            auto* st = static_cast<state*>(data);
            if (info->data_size > st->limit) {
                st->too_large = true;
                return 1;
            }
            try {
                st->names.emplace_back(attr);
            } catch (...) {
                return -1;
            }
            return 0;
        },
        &s);
    if (s.too_large) attribute_too_large(name, limits);
    h5::check_status(status, "H5Aiterate2");
    return std::move(s.names);
}

// Copies a group's attributes (and nothing else: it has no members) into a
// file in memory, which converts every value, variable-length ones
// included, in one pass; false when that did not work, and the attributes
// are then read one by one. HDF5 1.10 finds an attribute by name or index
// only by going through all of them, so reading many one by one is quadratic
// (20,000 attributes took minutes).
bool copied_in_one_pass(hid_t object) {
    H5G_info_t members{};
    if (H5Iget_type(object) != H5I_GROUP || H5Gget_info(object, &members) < 0 || members.nlinks != 0) {
        H5Eclear2(H5E_DEFAULT);
        return false;
    }
    try {
        h5::plist fapl(H5Pcreate(H5P_FILE_ACCESS), "H5Pcreate");
        h5::check_status(H5Pset_fapl_core(fapl.get(), 1 << 20, false), "H5Pset_fapl_core");
        h5::file scratch(H5Fcreate("screen-scratch", H5F_ACC_TRUNC, H5P_DEFAULT, fapl.get()),
                         "H5Fcreate");
        h5::plist copy(H5Pcreate(H5P_OBJECT_COPY), "H5Pcreate");
        h5::check_status(H5Pset_copy_object(copy.get(), H5O_COPY_SHALLOW_HIERARCHY_FLAG),
                         "H5Pset_copy_object");
        h5::check_status(H5Ocopy(object, ".", scratch.get(), "copy", copy.get(), H5P_DEFAULT),
                         "H5Ocopy");
        return true;
    } catch (const h5::hdf5_error&) {
        return false;
    }
}

// Attributes from this many on are copied in one pass when they can be.
constexpr hsize_t many_attributes = 64;

void screen_attributes(hid_t object, const std::string& name, const screen_limits& limits) {
    // Decodes every attribute message first (HDF5 1.10 mishandles one that
    // fails to decode while iterating).
    h5::check_status(H5Aexists(object, "\x01"), "H5Aexists");
    H5O_info_t info{};
    h5::check_status(H5Oget_info2(object, &info, H5O_INFO_NUM_ATTRS), "H5Oget_info2");
    if (info.num_attrs == 0) return;
    const std::vector<std::string> names = attribute_names(object, name, limits);
    if (info.num_attrs >= many_attributes && copied_in_one_pass(object)) return;
    for (const std::string& attr : names) {
        h5::attribute a(H5Aopen(object, attr.c_str(), H5P_DEFAULT), "H5Aopen");
        h5::datatype stored(H5Aget_type(a.get()), "H5Aget_type");
        h5::dataspace space(H5Aget_space(a.get()), "H5Aget_space");
        h5::datatype memory = native_type_of(stored.get());
        std::uint64_t bytes = 0;
        if (!bytes_of(selected_points(space.get()), H5Tget_size(memory.get()), bytes) ||
            bytes > limits.attribute_bytes)
            attribute_too_large(name, limits);
        read_elements(memory.get(), space.get(), bytes,
                      [&](void* buffer) { return H5Aread(a.get(), memory.get(), buffer); });
    }
}

// Every allocated chunk of a chunked dataset lies inside the file; chunks are
// looked up by position, as the readers do.
void screen_chunks(hid_t d, hid_t space_id, hid_t dcpl, std::uint64_t file_size,
                   std::uint64_t element_bytes, const std::string& name) {
    const int rank =
        h5::check_status(H5Sget_simple_extent_ndims(space_id), "H5Sget_simple_extent_ndims");
    if (rank == 0) return;
    std::vector<hsize_t> dims(static_cast<std::size_t>(rank)), chunk(static_cast<std::size_t>(rank));
    h5::check_status(H5Sget_simple_extent_dims(space_id, dims.data(), nullptr),
                     "H5Sget_simple_extent_dims");
    if (H5Pget_chunk(dcpl, rank, chunk.data()) != rank) h5::check_status(-1, "H5Pget_chunk");
    std::uint64_t chunk_bytes = element_bytes;
    for (int k = 0; k < rank; ++k) {
        // Tested before the zero extent below and before the divisions by `chunk[k]` further down.
        // An extent of 0 means there are no elements, hence no chunks to look up.
        if (chunk[k] == 0) problem(object_label(name), "a chunk dimension is 0");
        if (dims[k] == 0) return;
        if (!bytes_of(chunk_bytes, chunk[k], chunk_bytes))
            problem(object_label(name), "its chunks declare more bytes than can be addressed");
    }
    // Filtered chunks may be a little larger than their contents (incompressible data).
    const std::uint64_t stored_limit = chunk_bytes + chunk_bytes / 8 + 4096;
    auto check_chunk = [&](haddr_t address, hsize_t size) {
        // No address means the chunk was never allocated, which is valid: HDF5 reads it as fill
        // values.
        if (address == HADDR_UNDEF) return;
        if (size == 0 || size > stored_limit)
            problem(object_label(name), "a chunk records " + std::to_string(size) +
                                            " stored bytes for " + std::to_string(chunk_bytes) +
                                            " bytes of data");
        // The first test keeps the unsigned subtraction from wrapping, and subtracting avoids an
        // overflow of address + size. In a file of 1000 bytes, 200 bytes at address 900 fail
        // because 200 > 100.
        if (address > file_size || size > file_size - address)
            problem(object_label(name), "a chunk lies beyond the end of the file");
    };
    // The number of chunk positions in the grid, held at the uint64 maximum when the product
    // overflows, so a huge grid cannot wrap round to a small count and be walked in full.
    std::uint64_t positions = 1;
    for (int k = 0; k < rank; ++k) {
        // Division rounded up, without an addition to `dims[k]` that might overflow: an extent of
        // 1000 in chunks of 300 gives 3 + 1 = 4.
        const std::uint64_t along = dims[k] / chunk[k] + (dims[k] % chunk[k] != 0);
        positions = along != 0 && positions > std::numeric_limits<std::uint64_t>::max() / along
                        ? std::numeric_limits<std::uint64_t>::max()
                        : positions * along;
    }
    hsize_t allocated = 0;
    h5::check_status(H5Dget_num_chunks(d, space_id, &allocated), "H5Dget_num_chunks");
    std::vector<hsize_t> offset(static_cast<std::size_t>(rank), 0);
    unsigned mask = 0;
    haddr_t address = HADDR_UNDEF;
    hsize_t size = 0;
    // Looked up by position, as the readers do, while the positions are not
    // far more than the chunks stored; a sparse grid of few stored chunks is
    // looked up by index instead (each lookup walks the index, so only for a
    // few); the chunks of a grid both sparse and large are left to the readers.
    if (positions <= 4 * static_cast<std::uint64_t>(allocated) + 65536) {
        // `position` counts chunks, while `offset` is the same place in elements, as HDF5 expects
        // it.
        std::vector<hsize_t> position(static_cast<std::size_t>(rank), 0);
        for (;;) {
            for (int k = 0; k < rank; ++k) offset[k] = position[k] * chunk[k];
            h5::check_status(H5Dget_chunk_info_by_coord(d, offset.data(), &mask, &address, &size),
                             "H5Dget_chunk_info_by_coord");
            check_chunk(address, size);
            // Next chunk position, last dimension fastest.
            int k = rank - 1;
            // Works like an odometer: a dimension that runs past its extent goes back to 0 and
            // carries into the one before. With an extent of 5 and chunks of 2, positions 0, 1 and
            // 2 are used, as 3 * 2 is not below 5. When the first dimension carries too, `k` ends
            // at -1 and the grid is done.
            for (; k >= 0; --k) {
                if (++position[k] * chunk[k] < dims[k]) break;
                position[k] = 0;
            }
            if (k < 0) return;
        }
    }
    // With a million positions, 1000 stored chunks are looked up by index here (the limit above is
    // 4000 + 65536), while 10000 stored chunks are skipped.
    if (allocated > 4096) return;
    for (hsize_t index = 0; index < allocated; ++index) {
        h5::check_status(H5Dget_chunk_info(d, space_id, index, offset.data(), &mask, &address, &size),
                         "H5Dget_chunk_info");
        check_chunk(address, size);
    }
}

void screen_dataset(hid_t d, const std::string& name, std::uint64_t file_size,
                    const screen_limits& limits) {
    h5::datatype stored(H5Dget_type(d), "H5Dget_type");
    h5::dataspace space(H5Dget_space(d), "H5Dget_space");
    h5::plist dcpl(H5Dget_create_plist(d), "H5Dget_create_plist");
    const std::uint64_t points = selected_points(space.get());
    const std::uint64_t stored_size = H5Tget_size(stored.get());
    if (stored_size == 0) h5::check_status(-1, "H5Tget_size");
    std::uint64_t stored_bytes = 0;
    if (!bytes_of(points, stored_size, stored_bytes))
        problem(object_label(name), "its extents declare more bytes than can be addressed");
    h5::require_stored_inside(d, name);
    const H5D_layout_t layout = H5Pget_layout(dcpl.get());
    if (layout == H5D_CHUNKED) {
        screen_chunks(d, space.get(), dcpl.get(), file_size, stored_size, name);
    } else if (layout == H5D_CONTIGUOUS) {
        const haddr_t address = H5Dget_offset(d);
        if (address != HADDR_UNDEF) {
            const std::uint64_t allocated = H5Dget_storage_size(d);
            if (allocated < stored_bytes)
                problem(object_label(name), "its storage is smaller than its extents");
            if (address > file_size || allocated > file_size - address)
                problem(object_label(name), "its storage lies beyond the end of the file");
        }
    } else if (layout == H5D_COMPACT) {
        if (H5Dget_storage_size(d) < stored_bytes)
            problem(object_label(name), "its storage is smaller than its extents");
    } else if (layout != H5D_VIRTUAL) {
        h5::check_status(-1, "H5Pget_layout");
    }
    h5::datatype memory = native_type_of(stored.get());
    std::uint64_t bytes = 0;
    if (layout == H5D_VIRTUAL || !bytes_of(points, H5Tget_size(memory.get()), bytes) ||
        bytes > limits.read_bytes)
        return;
    read_elements(memory.get(), space.get(), bytes, [&](void* buffer) {
        return H5Dread(d, memory.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, buffer);
    });
}

// State handed through HDF5's `void*` to visit. `limits` is a reference, so the caller's object
// must outlive the walk.
struct walk {
    std::uint64_t file_size;
    const screen_limits& limits;
    std::exception_ptr failure;
};

herr_t visit(hid_t root, const char* name, const H5O_info_t* info, void* data) noexcept {
    auto* w = static_cast<walk*>(data);
    try {
        const h5::plist lapl = h5::inside_links();
        h5::handle<H5Oclose> object(H5Oopen(root, name, lapl.get()), "H5Oopen");
        screen_attributes(object.get(), name, w->limits);
        if (info->type == H5O_TYPE_DATASET) screen_dataset(object.get(), name, w->file_size, w->limits);
        return 0;
    } catch (...) {
        w->failure = std::current_exception();
        return -1;
    }
}

}  // namespace

void screen_file(const std::string& path, const screen_limits& limits) {
    h5::require_c_path(path);
    const std::string context = "screen_file(" + path + ")";
    try {
        h5::library_start();
        const h5::read_only_file f = h5::open_read_only(path);
        const std::uint64_t file_size = f.identity.size;
        // Links first: a link to another file anywhere in it is refused, though
        // the walk below, over hard links, would not follow it.
        std::exception_ptr refused;
        const herr_t linked = H5Lvisit(
            f.get(), H5_INDEX_NAME, H5_ITER_NATIVE,
            [](hid_t root, const char* name, const H5L_info_t* info, void* data) noexcept -> herr_t {
                if (info->type == H5L_TYPE_HARD || info->type == H5L_TYPE_SOFT) return 0;
                try {
                    h5::require_link_inside(root, name);
                } catch (...) {
                    *static_cast<std::exception_ptr*>(data) = std::current_exception();
                }
                return -1;
            },
            &refused);
        if (refused) std::rethrow_exception(refused);
        h5::check_status(linked, "H5Lvisit2");
        walk w{file_size, limits, nullptr};
        const herr_t status =
            H5Ovisit2(f.get(), H5_INDEX_NAME, H5_ITER_NATIVE, visit, &w, H5O_INFO_BASIC);
        if (w.failure) std::rethrow_exception(w.failure);
        h5::check_status(status, "H5Ovisit2");
        f.require_unchanged(context);
    } catch (const file_changed_error&) {
        throw;
    } catch (const layout_error&) {
        throw;  // names the file already
    } catch (const h5::hdf5_error&) {
        h5::rethrow_hdf5_error(context);
    } catch (const std::system_error&) {
        h5::rethrow_hdf5_error(context);
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        if (what.rfind(context, 0) == 0) throw;
        throw std::runtime_error(context + ": " + what);
    }
}

}  // namespace sonivex
