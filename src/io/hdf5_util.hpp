// Thin RAII layer over the HDF5 C API and the generic routines the file
// formats build on: error wrapping, library start, datasets read when present,
// scalar attributes, string datasets and the row-chunk rule. What the files
// hold is in sam_schema.hpp (scans) and the format readers.
#pragma once

#include <hdf5.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "sonivex/layout_error.hpp"

namespace sonivex::h5 {

// A failed HDF5 C call: the API function and the library's description of
// what went wrong (taken from its error stack, which is then cleared).
class hdf5_error : public std::runtime_error {
public:
    hdf5_error(std::string function, std::string detail, std::string missing_object = {});
    const std::string& function() const noexcept { return function_; }
    const std::string& detail() const noexcept { return detail_; }
    // The name of the object an open found missing (HDF5's "not found"), else empty.
    const std::string& missing_object() const noexcept { return missing_object_; }

private:
    std::string function_;
    std::string detail_;
    std::string missing_object_;
};

// Checks the library version and initialises HDF5 (once per process), and
// switches off the automatic printing of the calling thread's error stack
// (failures are reported as exceptions instead). Every operation calls it
// first inside its error handler, and every thread that makes HDF5 calls.
void library_start();

// Throws hdf5_error for `function` when an HDF5 call returned a negative value.
hid_t check_id(hid_t id, const char* function);
herr_t check_status(herr_t status, const char* function);

// Owns one HDF5 identifier and closes it exactly once.
template <herr_t (*Close)(hid_t)>
class handle {
public:
    handle() = default;
    explicit handle(hid_t id) noexcept : id_(id) {}
    // Takes the result of an HDF5 call, throwing when it failed.
    handle(hid_t id, const char* function) : id_(check_id(id, function)) {}
    ~handle() { reset(); }
    handle(handle&& o) noexcept : id_(std::exchange(o.id_, H5I_INVALID_HID)) {}
    handle& operator=(handle&& o) noexcept {
        if (this != &o) {
            reset();
            id_ = std::exchange(o.id_, H5I_INVALID_HID);
        }
        return *this;
    }
    handle(const handle&) = delete;
    handle& operator=(const handle&) = delete;

    void reset() noexcept {
        if (id_ >= 0) Close(id_);
        id_ = H5I_INVALID_HID;
    }
    hid_t get() const noexcept { return id_; }
    // Gives up ownership without closing (after the caller closed it).
    hid_t release() noexcept { return std::exchange(id_, H5I_INVALID_HID); }
    explicit operator bool() const noexcept { return id_ >= 0; }

private:
    hid_t id_ = H5I_INVALID_HID;
};

using file = handle<H5Fclose>;
using group = handle<H5Gclose>;
using dataset = handle<H5Dclose>;
using dataspace = handle<H5Sclose>;
using datatype = handle<H5Tclose>;
using attribute = handle<H5Aclose>;
using plist = handle<H5Pclose>;

// Link access properties under which no external link is followed: a file
// reads only itself. Every lookup by name below goes through them.
plist inside_links();

// layout_error "<file>: '<name>' stores its data outside the file (<how>);
// refused" for a link to another file (external or user-defined), a dataset
// kept in external raw files, or a virtual dataset (drawn from other
// datasets, possibly of other files): HDF5 follows them all by default, so a
// file could hand back /etc/passwd, a device or a FIFO as its samples.
void require_link_inside(hid_t loc, const char* name);
void require_stored_inside(hid_t dataset_id, const std::string& name);

// Opens the group or dataset `name` of `loc`; hdf5_error with missing_object()
// set when there is no such object; the refusal above for one outside the file.
group open_group(hid_t loc, const char* name);
dataset open_dataset(hid_t loc, const char* name);

// A layout_error whose message rethrow_hdf5_error prefixes with the
// operation's context, as it does HDF5's failures.
class contextual_layout_error : public layout_error {
public:
    using layout_error::layout_error;
};

// A write refused before anything was written: its target is neither absent
// nor a regular file (see safe_output.hpp).
class refused_target : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Called inside a catch block: an HDF5 failure becomes std::runtime_error
// "<context>: <detail>" (the failing function's name when there is no
// detail; a layout_error when an object was missing), as does a failed system call of the output file handling
// (std::system_error) and a refused_target; every other exception is rethrown unchanged.
[[noreturn]] void rethrow_hdf5_error(const std::string& context);

// Rows per chunk for a matrix whose rows take `row_bytes` bytes: whole rows,
// about 1 MiB per chunk, at least one row.
std::uint64_t chunk_rows_for(std::uint64_t rows, std::uint64_t row_bytes);

inline constexpr unsigned deflate_level = 3;
inline constexpr std::uint64_t vector_chunk_max = 65536;

bool link_exists(hid_t loc, const char* name);

// Opens dataset `name` of `loc` if it exists and returns read(dataset id);
// nothing when there is no such link.
template <class Read>
auto read_if_present(hid_t loc, const char* name, Read&& read)
    -> std::optional<std::invoke_result_t<Read&, hid_t>> {
    if (!link_exists(loc, name)) return std::nullopt;
    dataset d = open_dataset(loc, name);
    return read(d.get());
}

// Creation properties of class `cls` (H5P_FILE_CREATE, H5P_GROUP_CREATE,
// H5P_DATASET_CREATE) without object modification times: HDF5 records the
// time an object was last changed in its header unless told not to, and a
// file written twice from the same content must be the same bytes.
plist untimed_creation(hid_t cls);

// Dataset creation properties: the given chunk shape and deflate level 3,
// without modification times.
plist deflate_chunked(int rank, const hsize_t* chunk);

// Extents of a 2-D dataset; layout_error(rank_rule) for any other rank.
struct matrix_extents {
    std::uint64_t rows = 0, cols = 0;
};
matrix_extents matrix_extents_of(hid_t dataset_id, const layout_rule& rank_rule);

// Writes rows [row0, row0 + rows) of a 2-D dataset from a rows x cols block.
void write_row_block(hid_t dataset_id, hid_t mem_type, std::uint64_t row0, std::uint64_t rows,
                     std::uint64_t cols, const void* block);
// Reads rows [row0, row0 + rows) of a 2-D dataset into a rows x cols block.
void read_row_block(hid_t dataset_id, hid_t mem_type, std::uint64_t row0, std::uint64_t rows,
                    std::uint64_t cols, void* block);

// A contiguous, uncompressed dataset of the given rank (0 = scalar), written
// when it has at least one element.
void write_contiguous(hid_t loc, const char* name, hid_t type, int rank, const hsize_t* dims,
                      const void* values);

// Rank-1 dataset of `count` elements of `mem_type`; chunked (min(count, 65536))
// with deflate 3 and written when count > 0, contiguous and empty otherwise.
void write_vector_dataset(hid_t loc, const char* name, hid_t mem_type, const void* values,
                          std::uint64_t count);

// Number of elements of a dataset's dataspace (any rank).
std::uint64_t element_count(hid_t dataset_id);

// The most bytes a reader allocates for one piece of metadata (a vector of
// the bookkeeping, a string dataset, an attribute), whatever the file
// declares: unwritten chunks read as fill values, so a file of a few KiB can
// declare terabytes.
inline constexpr std::uint64_t metadata_limit_bytes = std::uint64_t{256} << 20;

// The name of an object, for messages ("'labels'").
std::string object_name(hid_t id);

// layout_error unless the dataset holds at most `limit` elements of
// `element_bytes` each (checked before anything is allocated).
void require_at_most(hid_t dataset_id, std::uint64_t count, std::uint64_t limit,
                     std::uint64_t element_bytes);

// All elements of a dataset (any rank, row-major) converted to T via
// `mem_type`; at most `limit` of them (by default what metadata_limit_bytes holds).
template <class T>
std::vector<T> read_all_elements(hid_t dataset_id, hid_t mem_type,
                                 std::uint64_t limit = metadata_limit_bytes / sizeof(T)) {
    const std::uint64_t n = element_count(dataset_id);
    require_at_most(dataset_id, n, limit, sizeof(T));
    std::vector<T> out(static_cast<std::size_t>(n));
    if (!out.empty())
        check_status(H5Dread(dataset_id, mem_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data()),
                     "H5Dread");
    return out;
}

// The first element (row-major) of a dataset of any shape, converted to T;
// nothing beyond it is read. An empty dataset gives T{}.
template <class T>
T read_first_element(hid_t dataset_id, hid_t mem_type) {
    dataspace space(H5Dget_space(dataset_id), "H5Dget_space");
    const int rank = check_status(H5Sget_simple_extent_ndims(space.get()), "H5Sget_simple_extent_ndims");
    if (element_count(dataset_id) == 0) return T{};
    T value{};
    if (rank > 0) {
        std::vector<hsize_t> start(static_cast<std::size_t>(rank), 0),
            count(static_cast<std::size_t>(rank), 1);
        check_status(H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, start.data(), nullptr,
                                         count.data(), nullptr),
                     "H5Sselect_hyperslab");
    }
    const hsize_t one[1] = {1};
    dataspace memory(H5Screate_simple(1, one, nullptr), "H5Screate_simple");
    check_status(H5Dread(dataset_id, mem_type, memory.get(), space.get(), H5P_DEFAULT, &value),
                 "H5Dread");
    return value;
}

// `text` as valid UTF-8: each byte that does not start a well-formed UTF-8
// sequence is replaced by U+FFFD (strings of a file are text to every
// reader, and HDF5 checks no encoding).
std::string valid_utf8(std::string text);

// Fixed-length ASCII strings, width max(1, longest name), chunk (1,) + deflate 3.
void write_string_dataset(hid_t loc, const char* name, const std::vector<std::string>& strings);
// Variable- or fixed-length strings, made valid UTF-8; trailing zero bytes of
// fixed-length elements are dropped. Throws std::runtime_error "expected a string dataset".
std::vector<std::string> read_string_dataset(hid_t dataset_id);

// Scalar attributes: int64, double, bool (as uint8 0/1), variable-length UTF-8 string.
void write_attribute(hid_t loc, const char* name, std::int64_t value);
void write_attribute(hid_t loc, const char* name, double value);
void write_attribute(hid_t loc, const char* name, bool value);
void write_attribute(hid_t loc, const char* name, const std::string& value);

// Names of the attributes of `loc` in name order.
std::vector<std::string> attribute_names(hid_t loc);

// The first element of an attribute by the class of its type (strings as
// strings, reals as double, anything else as int64 or else one unsigned
// byte); nothing for an attribute without elements.
using attribute_value = std::variant<std::int64_t, double, std::string>;
std::optional<attribute_value> read_attribute_value(hid_t attr_id);

}  // namespace sonivex::h5
