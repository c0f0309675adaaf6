// Thin RAII layer over the HDF5 C API plus the routines every file format of
// the module shares: extension check, error wrapping, string datasets, the
// row-chunk rule and the header/labels readers.
#pragma once

#include <hdf5.h>

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sonivex/header.hpp"
#include "sonivex/labels.hpp"

namespace sonivex::h5 {

// A failed HDF5 C call: the API function and the library's description of
// what went wrong (taken from its error stack, which is then cleared).
class hdf5_error : public std::runtime_error {
public:
    hdf5_error(std::string function, std::string detail);
    const std::string& function() const noexcept { return function_; }
    const std::string& detail() const noexcept { return detail_; }

private:
    std::string function_;
    std::string detail_;
};

// Checks the library version, initialises HDF5 and switches off its automatic
// printing of the error stack (failures are reported as exceptions instead).
// Idempotent; called before every file operation.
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

// Extension of the last path component as written, dot included; empty when
// the component has no dot, only a leading one, or is "." or "..".
std::string path_extension(std::string_view path);
// The same, lower-cased.
std::string lower_extension(std::string_view path);

// Throws std::invalid_argument "Unsupported file extension for path: <path>"
// unless the lower-cased extension is one of `allowed` (lower case, with dot).
void check_file_extension(const std::string& path, std::initializer_list<std::string_view> allowed);

// Paths reach the C library as C strings, which end at an embedded NUL
// ("victim\0.h5sam" would name the file "victim"): throws std::invalid_argument
// "embedded null byte in <what>" (Python's wording for open()) before any
// file is touched.
void require_c_path(const std::string& path, const char* what = "path");

// The header's strings and extra keys are stored as C strings (attribute
// values and names) and would be cut at an embedded NUL: throws
// std::invalid_argument "header <field> contains a NUL character" instead.
void require_storable_header(const sam_header& header);

// Called inside a catch block: an HDF5 failure becomes std::runtime_error
// "<context>: <detail>" (the failing function's name when there is no
// detail), as does a failed system call of the output file handling
// (std::system_error); every other exception is rethrown unchanged.
[[noreturn]] void rethrow_hdf5_error(const std::string& context);

// Rows per chunk for a matrix whose rows take `row_bytes` bytes: whole rows,
// about 1 MiB per chunk, at least one row.
std::uint64_t chunk_rows_for(std::uint64_t rows, std::uint64_t row_bytes);

inline constexpr unsigned deflate_level = 3;
inline constexpr std::uint64_t vector_chunk_max = 65536;

bool link_exists(hid_t loc, const char* name);

// Dataset creation properties: the given chunk shape and deflate level 3.
plist deflate_chunked(int rank, const hsize_t* chunk);

// Extents of a 2-D dataset; std::runtime_error(rank_message) for any other rank.
struct matrix_extents {
    std::uint64_t rows = 0, cols = 0;
};
matrix_extents matrix_extents_of(hid_t dataset_id, const char* rank_message);

// Writes rows [row0, row0 + rows) of a 2-D dataset from a rows x cols block.
void write_row_block(hid_t dataset_id, hid_t mem_type, std::uint64_t row0, std::uint64_t rows,
                     std::uint64_t cols, const void* block);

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

// All elements of a dataset (any rank, row-major) converted to T via `mem_type`.
template <class T>
std::vector<T> read_all_elements(hid_t dataset_id, hid_t mem_type) {
    std::vector<T> out(static_cast<std::size_t>(element_count(dataset_id)));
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
        std::vector<hsize_t> start(static_cast<std::size_t>(rank), 0), count(static_cast<std::size_t>(rank), 1);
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

// Fixed-length ASCII strings, width max(1, longest name), chunk (1,) + deflate 3.
void write_string_dataset(hid_t loc, const char* name, const std::vector<std::string>& strings);
// Variable- or fixed-length strings; trailing zero bytes of fixed-length
// elements are dropped. Throws std::runtime_error "expected a string dataset".
std::vector<std::string> read_string_dataset(hid_t dataset_id);

// The thirteen fixed attributes in their file order, then `extra` by key.
void write_header_attributes(hid_t group_id, const sam_header& header);
sam_header read_header_attributes(hid_t group_id);

// Labels of a file with `n` signals; default unlabeled labels when the file
// holds none.
sam_labels read_scan_labels(hid_t loc, std::uint64_t n);

}  // namespace sonivex::h5
