// Reading chosen rows of a 2-D dataset without reading the rest of it. When
// the dataset is stored with the row-chunk rule (whole-row chunks, deflate or
// no filter, file type equal to the memory type) only the chunks that hold a
// requested row are read, and they are inflated on every core; anything else
// goes through hyperslab H5Dread calls. HDF5 itself is only called on the
// calling thread.
#pragma once

#include <hdf5.h>

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "io/row_chunks.hpp"

namespace sonivex::h5 {

class row_reader {
public:
    // Does not own the dataset, which must outlive the reader. The extents are
    // taken now; "expected a 2-D dataset" for another rank.
    row_reader(hid_t dataset_id, hid_t mem_type);

    std::uint64_t rows() const noexcept { return rows_; }
    std::uint64_t cols() const noexcept { return cols_; }
    // Rows per stored chunk; 0 when the dataset is not stored in whole-row
    // chunks of the memory type (every read then goes through H5Dread).
    std::uint64_t chunk_rows() const noexcept { return layout_.usable ? layout_.chunk_rows : 0; }

    // Runs a piece of work that calls no HDF5 function and touches nothing
    // but buffers of this read (the inflating of a step's chunks); a caller
    // that serialises HDF5 calls with a lock of its own can release that lock
    // around it. By default the work just runs.
    using outside_lock_fn = std::function<void(const std::function<void()>&)>;
    void set_outside_lock(outside_lock_fn run) { outside_lock_ = std::move(run); }

    // Rows [first, first + count) into `out` (count x cols elements).
    // std::out_of_range "row index out of range" when they pass the end.
    void read_range(std::uint64_t first, std::uint64_t count, void* out);
    // Row rows[i] into element row i of `out`, for every i: any order,
    // repeats allowed; every chunk involved is inflated once.
    void read_rows(std::span<const std::uint64_t> rows, void* out);

private:
    // Where the rows of one stored chunk go: straight into the caller's
    // buffer when the chunk lies whole inside a requested range, else
    // through an inflated copy of the chunk.
    struct chunk_job {
        std::uint64_t chunk = 0;
        unsigned char* direct = nullptr;
    };
    struct inflated_chunk {
        std::uint64_t chunk = 0;
        std::vector<unsigned char> bytes;
    };
    // One requested row: its index and its place in the caller's buffer.
    struct row_target {
        std::uint64_t row = 0;
        std::size_t slot = 0;
    };

    // One request of the chunk path: rows [first, first + count) when
    // `targets` is empty, else `targets` (sorted by row); into `out`.
    struct request {
        const std::vector<row_target>& targets;
        std::uint64_t first = 0, count = 0;
        unsigned char* out = nullptr;
        bool range() const noexcept { return targets.empty(); }
    };
    struct step;  // the chunks of one step of the chunk path (row_reader.cpp)

    // The chunk path; false when a chunk is missing or does not inflate to
    // its size (the caller then reads through HDF5).
    bool read_chunked(const std::vector<row_target>& targets, std::uint64_t range_first,
                      std::uint64_t range_count, unsigned char* out);
    // The chunks a request involves, in file order, and where each one's rows go.
    std::vector<chunk_job> plan(const request& r) const;
    // The next step of `jobs` from `next_job` on: its chunks and their targets.
    void plan_step(const std::vector<chunk_job>& jobs, std::size_t& next_job, step& st) const;
    // The step's stored bytes, read by HDF5 on this thread in order, each
    // chunk handed to the inflating threads as soon as it is read; false for
    // a missing chunk or a failed read.
    bool read_step(const std::vector<chunk_job>& jobs, step& st) const;
    // One inflating thread's turn: the step's chunks, in order, as they are
    // read, inflated (or copied) to their targets until none is left.
    void inflate(step& st) const;
    // The requested rows of one inflated chunk, copied to their places;
    // `next_target` walks the targets across the calls (made in job order).
    void deliver(const request& r, std::uint64_t chunk, const unsigned char* bytes,
                 std::size_t& next_target) const;
    void read_plain(const std::vector<row_target>& targets, unsigned char* out);
    const inflated_chunk* cached(std::uint64_t chunk) const;
    void remember(inflated_chunk chunk);

    hid_t dataset_;
    hid_t mem_type_;
    outside_lock_fn outside_lock_;
    std::uint64_t rows_ = 0, cols_ = 0, row_bytes_ = 0;
    chunk_layout layout_;
    // The last few inflated chunks, newest last: consecutive requests (batches
    // in order, neighbouring A-scans) often share a chunk.
    std::vector<inflated_chunk> cache_;
};

}  // namespace sonivex::h5
