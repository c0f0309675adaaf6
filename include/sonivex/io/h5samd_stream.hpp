// .h5samd files written piece by piece, and the operations that stream one
// .h5samd file into another without holding a matrix in memory: row-wise
// preprocessing and merging.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sonivex/dsp/dispatch.hpp"
#include "sonivex/io/h5samd.hpp"
#include "sonivex/progress.hpp"

namespace sonivex {

// Writes the .h5samd layout in the order write_h5samd writes it (X, the
// bookkeeping, then Z and V when present), each matrix streamed in rows
// through the parallel chunk writer. Everything goes to a temporary file next
// to the target that commit() renames over it; a writer destroyed without a
// commit removes it and leaves the target as it was.
class h5samd_writer {
public:
    // Checks the path (exact ".h5samd", "Path must end with .h5samd") and
    // creates the temporary file ("write_h5samd(<path>): ..." when it cannot).
    explicit h5samd_writer(const std::string& path);
    ~h5samd_writer();
    h5samd_writer(const h5samd_writer&) = delete;
    h5samd_writer& operator=(const h5samd_writer&) = delete;

    // Starts float32 matrix `name` of rows x cols, chunked and compressed as
    // write_h5samd stores it (its elements stored as `storage`: float16 rounds
    // the rows appended); the previous matrix must be complete.
    void begin_matrix(const std::string& name, std::uint64_t rows, std::uint64_t cols,
                      float_storage storage = float_storage::float32);
    // Appends the next `count` rows (count x cols floats) of the current matrix.
    void append(const float* rows, std::uint64_t count);
    // Appends the next `rows` rows as chunks made by deflate_chunks(); the
    // matrix must be at a chunk boundary.
    void append_packed(const std::vector<std::vector<unsigned char>>& chunks, std::uint64_t rows);
    // Columns, rows per chunk and deflate level of the current matrix.
    std::uint64_t matrix_cols() const;
    std::uint64_t chunk_rows() const;
    int level() const;
    float_storage storage() const;
    std::uint64_t rows_written() const;
    // Closes the current matrix; std::logic_error unless all its rows came.
    void end_matrix();

    // The cubes' physics, after everything else (see h5samd.hpp).
    void write_physics(const dataset_physics& physics);

    // The datasets write_h5samd writes after X.
    void write_bookkeeping(const std::vector<std::int8_t>& label_values,
                           const std::vector<std::string>& label_names,
                           const std::vector<std::pair<std::int32_t, std::int32_t>>& cube_shapes,
                           const std::vector<double>& cube_resolutions,
                           const std::vector<std::int32_t>& scanlens, bool unsupervised);

    // Closes, syncs and renames the file over the target; `p`'s check (when
    // given) runs between the steps of the sync, where stopping still leaves
    // the target as it was.
    void commit(const progress* p = nullptr);

    // Inside a catch block: the error as write_h5samd reports it, under
    // `context`, the temporary file's name replaced by the target's.
    [[noreturn]] void rethrow_error(const std::string& context) const;

    struct state;  // defined by the implementation (HDF5 handles)

private:
    std::unique_ptr<state> s_;
};

// rows x row_bytes bytes as the deflated chunks of a matrix with `chunk_rows`
// rows per chunk (the last one zero-padded): what h5samd_writer::append would
// store for them, for append_packed. Stateless; runs on every core. With
// float16 storage the bytes are floats, rounded as append rounds them.
std::vector<std::vector<unsigned char>> deflate_chunks(const void* data, std::uint64_t rows,
                                                       std::uint64_t row_bytes, std::uint64_t chunk_rows,
                                                       int level,
                                                       float_storage storage = float_storage::float32);

// Rows per chunk of a float32 matrix of rows x cols in a .h5samd file.
std::uint64_t h5samd_chunk_rows(std::uint64_t rows, std::uint64_t cols);

// One step of a preprocessing pipeline: a strategy of preprocess() and its options.
using preprocess_step = std::pair<std::string, preprocess_options>;

// Writes to `output` the file that loading `source`, running preprocess() with
// every step in turn on X and saving would write, reading X block by block (a
// few chunks at a time), running all the steps on each block and writing it
// at once: every strategy works row by row, so the rows are those of the
// steps run one after another on the whole matrix. The steps' parameters are
// checked on an empty block before the output is created. Refuses an output
// that is the source itself. `physics` (one entry per cube) is written after
// everything else when given. Errors as read_h5samd / write_h5samd, under
// "preprocess_h5samd(<output>)". Progress: bytes of X (float32) processed.
// `storage`: the output's X (Z and V stay float32).
void preprocess_h5samd(const std::string& source, const std::string& output,
                       const std::vector<preprocess_step>& steps, progress p = {},
                       const dataset_physics* physics = nullptr,
                       float_storage storage = float_storage::float32);

// Merges .h5samd files into one, streaming: X is every input's rows in order,
// padded on the right with `pad_value` to the widest input; labels are merged
// cube by cube by class name as the converter merges the labels of its scans
// (so merging files converted from groups of scans gives the file converting
// all the scans at once gives); cube shapes, resolutions and scan lengths are
// concatenated; `unsupervised` resolves as in the converter. Z and V are
// concatenated when every input has them with one width (and are absent
// when none has them). Refuses, before writing, an output that is one of the
// inputs, an input whose parts do not fit together, and mixed Z or V.
// Progress: bytes of X (float32, output width) written.
// `physics` (one entry per cube of the output) is written last when given.
// `storage`: the output's X (Z and V stay float32).
void merge_h5samd(const std::vector<std::string>& inputs, const std::string& output, float pad_value,
                  std::optional<bool> unsupervised, progress p = {},
                  const dataset_physics* physics = nullptr,
                  float_storage storage = float_storage::float32);

}  // namespace sonivex
