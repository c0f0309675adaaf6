// Chunk-by-chunk transfer of row-major matrices stored with the row-chunk rule
// (chunks of whole rows, about 1 MiB, deflate). Chunks are independent, so they
// are compressed and inflated on every core and handed to HDF5 with its direct
// chunk calls; HDF5 itself only moves bytes, one thread at a time. Anything
// the fast path does not cover (another filter pipeline, a type conversion, a
// missing chunk, a damaged stream) goes through plain H5Dwrite/H5Dread.
#pragma once

#include <hdf5.h>
#include <libdeflate.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "io/hdf5_util.hpp"
#include "sonivex/array.hpp"
#include "sonivex/progress.hpp"

namespace sonivex::h5 {

// Owning rows x cols matrix for a whole-dataset read, its elements left
// uninitialised: the read fills every one of them (the direct chunk path, or
// else H5Dread, which writes the fill value where chunks are missing), so the
// page faults of a fresh buffer are paid by the reading threads, step by step,
// not by a fill before the read. Throws matrix_overflow_message.
template <class T>
matrix<T> allocate_read_matrix(std::uint64_t rows, std::uint64_t cols, const progress* p = nullptr) {
    if (p) p->check();
    return matrix<T>::uninitialized(rows, cols);
}

// How a dataset is stored, as far as the direct chunk path cares.
struct chunk_layout {
    bool usable = false;  // whole-row chunks, file type == memory type (or halves, below)
    bool deflated = false;  // exactly one filter, deflate (else: no filter)
    int level = 0;  // deflate level of that filter
    std::uint64_t chunk_rows = 0;
    // The file stores binary16 for float in memory: chunks hold half the
    // bytes, widened on reading and rounded on writing here (half_float.hpp).
    bool halves = false;
    // Bytes in the file of `memory_bytes` bytes of elements in memory.
    std::uint64_t stored_bytes(std::uint64_t memory_bytes) const noexcept {
        return halves ? memory_bytes / 2 : memory_bytes;
    }
};
chunk_layout inspect(hid_t dataset_id, hid_t mem_type, std::uint64_t row_bytes);

struct decompressor_deleter {
    void operator()(libdeflate_decompressor* d) const noexcept { libdeflate_free_decompressor(d); }
};
using decompressor = std::unique_ptr<libdeflate_decompressor, decompressor_deleter>;
decompressor make_decompressor();

// One stored chunk (as H5Dread_chunk gave it, with its filter mask) into
// `target`, chunk_bytes bytes of the memory type: inflated or copied, and
// widened through `scratch` when the layout stores halves. False when the
// stored bytes do not make exactly one chunk.
bool unpack_chunk(const chunk_layout& layout, libdeflate_decompressor* d,
                  const std::vector<unsigned char>& stored, std::uint32_t mask, unsigned char* target,
                  std::uint64_t chunk_bytes, std::vector<unsigned char>& scratch);

// Whether chunks of this layout are read straight from the file (H5Dread_chunk)
// and inflated here. Only deflated ones: for an unfiltered dataset HDF5 1.10's
// H5Dget_chunk_storage_size and H5Dread_chunk may disagree on a chunk's size
// (a corrupt index), and the read then overruns the buffer sized by the first;
// HDF5's own read of such a dataset is bounded by the chunk's extents.
inline bool direct_reads(const chunk_layout& layout) { return layout.usable && layout.deflated; }

// A rows x cols dataset of `file_type` stored in chunks of whole rows (the
// row-chunk rule for rows of `row_bytes` bytes) with deflate level 3.
dataset create_row_chunked(hid_t loc, const char* name, hid_t file_type, std::uint64_t rows,
                           std::uint64_t cols, std::uint64_t row_bytes);

// Streams the rows of a 2-D dataset in file order. When the dataset is chunked
// in whole rows with exactly one deflate filter and `mem_type` equals its file
// type, complete chunks are compressed in parallel and written directly (the
// last, partial chunk zero-padded as HDF5 pads it); otherwise every append is
// one hyperslab H5Dwrite. Rows may arrive in blocks of any size. Float rows
// for a binary16 dataset are rounded here (ties to even) on either path;
// std::invalid_argument names the first finite value beyond binary16.
class row_chunk_writer {
public:
    row_chunk_writer(hid_t dataset_id, hid_t mem_type);
    void append(const void* rows, std::uint64_t count);
    // Writes a pending partial chunk; call once after the last append.
    void finish();
    // Whole chunks compressed elsewhere (deflate_row_chunks with this
    // dataset's chunk rows and level: the bytes append would write), holding
    // the next `rows` rows; the writer must be at a chunk boundary and only
    // the dataset's last chunk may be partial. std::logic_error otherwise.
    void append_packed(const std::vector<std::vector<unsigned char>>& chunks, std::uint64_t rows);
    // Rows per chunk, and the deflate level, of the direct path (0 without it).
    std::uint64_t chunk_rows() const noexcept { return direct_ ? chunk_rows_ : 0; }
    int level() const noexcept { return level_; }
    // Rows handed over so far.
    std::uint64_t rows_written() const noexcept { return next_row_; }
    // Rows of one batch (four chunks per thread up to 128 chunks of about
    // 1 MiB, four on one thread): appending blocks of this size keeps the time
    // between two appends short and the memory of a caller that builds its
    // rows block by block small. Whole chunks completed by smaller appends
    // wait until a batch of them is complete (or finish()).
    std::uint64_t batch_rows() const noexcept;

private:
    void flush(std::vector<const unsigned char*>& chunks);
    void flush_queue();
    void recycle_queue();
    void start_pending();
    std::uint64_t batch_chunks() const noexcept;

    hid_t dataset_;
    hid_t mem_type_;
    std::uint64_t rows_ = 0, cols_ = 0, row_bytes_ = 0;
    std::uint64_t chunk_rows_ = 0, chunk_bytes_ = 0;
    int level_ = 0;
    bool direct_ = false;
    std::uint64_t next_row_ = 0;  // first row not yet handed over
    std::uint64_t next_chunk_row_ = 0;  // first row of the next chunk to write
    std::vector<unsigned char> pending_;  // rows of a chunk still being filled
    std::uint64_t pending_rows_ = 0;
    std::vector<std::vector<unsigned char>> queued_;  // whole chunks not yet compressed
    std::vector<std::vector<unsigned char>> spare_;  // buffers of chunks written, for the next
    bool halves_ = false;  // float rows into a binary16 dataset
};

// Compresses `rows` rows of `row_bytes` bytes into zlib streams of
// `chunk_rows` rows each at deflate `level` (a last partial chunk is padded
// with zeros, as HDF5 pads edge chunks), in parallel: exactly the chunks
// row_chunk_writer writes for those rows. `halves`: the rows are floats
// stored as binary16 (rounded first, as row_chunk_writer rounds them).
std::vector<std::vector<unsigned char>> deflate_row_chunks(const void* data, std::uint64_t rows,
                                                           std::uint64_t row_bytes,
                                                           std::uint64_t chunk_rows, int level,
                                                           bool halves = false);

// Writes a whole matrix into a dataset made by create_row_chunked, one batch
// of rows at a time, advancing `p` (when given) by the bytes of each batch.
void write_row_chunked(hid_t dataset_id, hid_t mem_type, const void* data, std::uint64_t rows,
                       std::uint64_t row_bytes, progress* p = nullptr);

// Reads the whole 2-D dataset into `out` (rows x row_bytes bytes) when it is
// stored as chunks of whole rows, deflated or unfiltered, every chunk present,
// with a file type equal to `mem_type` (or binary16 for float); chunks are
// inflated in parallel.
// Returns false (with `out` possibly partly written) when any of that does not
// hold or a chunk does not inflate to its exact size; the caller then reads
// through H5Dread, which also reports any real corruption. `p` (when given)
// advances by the bytes of every batch of chunks placed in `out`.
bool read_row_chunks(hid_t dataset_id, hid_t mem_type, void* out, std::uint64_t rows,
                     std::uint64_t row_bytes, progress* p = nullptr);

// A whole 2-D dataset as a rows x cols matrix of T: chunk by chunk when it is
// stored in whole-row chunks, through H5Dread (with type conversion) otherwise.
// `p` (when given) advances by the matrix's size in memory, in bytes, as it
// is read; the plain H5Dread path is one step.
template <class T>
matrix<T> read_matrix(hid_t dataset_id, hid_t mem_type, const layout_rule& rank_rule,
                      progress* p = nullptr) {
    const matrix_extents e = matrix_extents_of(dataset_id, rank_rule);
    matrix<T> m = allocate_read_matrix<T>(e.rows, e.cols, p);
    if (e.rows == 0 || e.cols == 0) return m;
    const std::uint64_t start = p ? p->done() : 0;
    if (!read_row_chunks(dataset_id, mem_type, m.mutable_base(), e.rows, e.cols * sizeof(T), p)) {
        if (p) p->check();
        check_status(H5Dread(dataset_id, mem_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, m.mutable_base()),
                     "H5Dread");
    }
    // Whatever path read it, the whole matrix now counts once.
    const std::uint64_t bytes = e.rows * e.cols * sizeof(T);
    if (p && p->done() < start + bytes) p->advance(start + bytes - p->done());
    return m;
}

}  // namespace sonivex::h5
