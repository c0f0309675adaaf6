// One 2-D dataset of an HDF5 file, kept open to read chosen rows on demand:
// an .h5sam file's `data` (int8) or an .h5samd file's `X`, `Z` or `V`
// (float32). Only the stored chunks that hold the requested rows are read.
// The one open-file type for rows: a deferred scan's source (h5sam_source)
// reads through one too.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "sonivex/io/file_identity.hpp"

namespace sonivex {

enum class matrix_element { int8, float32 };

class matrix_file {
public:
    // Opens `path` read-only and its dataset `name` (HDF5 converts stored
    // types to `element`). Errors: std::runtime_error "open_matrix(<path>):
    // <detail>" (missing file or dataset, not HDF5), "expected a 2-D dataset".
    matrix_file(const std::string& path, const std::string& name, matrix_element element);
    ~matrix_file();
    matrix_file(matrix_file&&) noexcept;
    matrix_file& operator=(matrix_file&&) noexcept;

    const std::string& path() const noexcept;
    const std::string& name() const noexcept;
    matrix_element element() const noexcept;
    std::size_t element_size() const noexcept;
    std::uint64_t rows() const noexcept;
    std::uint64_t cols() const noexcept;
    // Rows per stored chunk; 0 when the dataset is not stored in whole-row
    // chunks of the element type.
    std::uint64_t chunk_rows() const noexcept;
    // The file as it was opened; reads refuse to go on once it changed
    // (file_changed_error "read_rows(<path>): the file changed on disk ...").
    const file_identity& identity() const noexcept;

    // Rows [first, first + count) into `out` (count x cols elements).
    // std::out_of_range "row index out of range" past the end; HDF5 failures
    // std::runtime_error "read_rows(<path>): <detail>".
    void read_range(std::uint64_t first, std::uint64_t count, void* out);
    // Listed rows (any order, repeats allowed) into consecutive rows of `out`.
    void read_rows(std::span<const std::uint64_t> rows, void* out);

    // For readers on several threads: `run` executes the parts of a read that
    // call no HDF5 function (inflating chunks into this read's buffers), so
    // a caller serialising HDF5 calls with a lock can release it there. The
    // file's own lock(), held around every read and close(), keeps two reads
    // of this file apart.
    void set_outside_lock(std::function<void(const std::function<void()>&)> run);
    std::mutex& lock() const noexcept;

    // Closes the file; any later read throws std::runtime_error "... is closed".
    void close() noexcept;
    bool is_open() const noexcept;

    struct state;  // defined by the implementation (HDF5 handles: src/io/matrix_file_state.hpp)
    // A file opened by a format's reader, which fills the state.
    explicit matrix_file(std::unique_ptr<state> s);
    // For the readers built on this one (src/io).
    state& internal_state() noexcept;

private:
    std::unique_ptr<state> s_;
};

}  // namespace sonivex
