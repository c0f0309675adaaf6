// Chunk-by-chunk transfer of row-major matrices stored with the row-chunk
// rule (chunks of whole rows, deflate). Each chunk is compressed straight from,
// or inflated straight into, its rows of the caller's buffer: no staging copy
// and no per-chunk allocation inside HDF5's filter pipeline.
#pragma once

#include <hdf5.h>

#include <cstdint>

#include "io/hdf5_util.hpp"
#include "sonivex/array.hpp"

namespace sonivex::h5 {

// Asks the kernel to back [p, p + bytes) with transparent huge pages. A large
// read buffer is then faulted in 2 MiB at a time instead of 4 KiB, which
// otherwise dominates the cost of reading a well-compressed matrix. Advisory
// only: nothing changes where huge pages are unavailable.
void advise_huge_pages(void* p, std::size_t bytes) noexcept;

// Zero-filled owning rows x cols matrix whose buffer is advised as above
// before it is first touched. Throws "array2d: rows*cols overflows size_t".
template <class T>
array2d<T> allocate_read_matrix(std::uint64_t rows, std::uint64_t cols) {
    array2d<T> m;
    const std::size_t n = checked_product(rows, cols, array2d_overflow_message);
    m.data.reserve(n);
    advise_huge_pages(m.data.data(), n * sizeof(T));
    m.data.resize(n);
    m.rows = rows;
    m.cols = cols;
    return m;
}

// Writes `rows` rows of `row_bytes` bytes each into a dataset created with the
// element type `mem_type`, chunk (chunk_rows, cols) and deflate `level`. Every
// chunk is compressed like HDF5's deflate filter (zlib compress2 at `level`);
// the last, partial chunk is padded with zero bytes as HDF5 does.
void write_row_chunks(hid_t dataset_id, hid_t mem_type, const void* data, std::uint64_t rows,
                      std::uint64_t row_bytes, std::uint64_t chunk_rows, int level);

// Reads the whole 2-D dataset into `out` (rows x row_bytes bytes) when it is
// stored as chunks of whole rows, deflated or unfiltered, every chunk present,
// with a file type equal to `mem_type`. Returns false (with `out` possibly
// partly written) when any of that does not hold or a chunk does not inflate
// to its exact size; the caller then reads through H5Dread, which also
// reports any real corruption.
bool read_row_chunks(hid_t dataset_id, hid_t mem_type, void* out, std::uint64_t rows,
                     std::uint64_t row_bytes);

// A rows x cols dataset of `file_type` stored in chunks of whole rows (the
// row-chunk rule for rows of `row_bytes` bytes) with deflate level 3.
dataset create_row_chunked(hid_t loc, const char* name, hid_t file_type, std::uint64_t rows,
                           std::uint64_t cols, std::uint64_t row_bytes);

// Writes a whole matrix into a dataset made by create_row_chunked.
void write_row_chunked(hid_t dataset_id, hid_t mem_type, const void* data, std::uint64_t rows,
                       std::uint64_t cols, std::uint64_t row_bytes);

// A whole 2-D dataset as a rows x cols matrix of T: chunk by chunk when it is
// stored in whole-row chunks, through H5Dread (with type conversion) otherwise.
template <class T>
array2d<T> read_matrix(hid_t dataset_id, hid_t mem_type, const char* rank_message) {
    const matrix_extents e = matrix_extents_of(dataset_id, rank_message);
    array2d<T> m = allocate_read_matrix<T>(e.rows, e.cols);
    if (e.rows > 0 && e.cols > 0 &&
        !read_row_chunks(dataset_id, mem_type, m.mutable_base(), e.rows, e.cols * sizeof(T)))
        check_status(H5Dread(dataset_id, mem_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, m.mutable_base()),
                     "H5Dread");
    return m;
}

}  // namespace sonivex::h5
