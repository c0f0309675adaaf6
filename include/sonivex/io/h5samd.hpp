// The dataset file format (.h5samd): one pooled dataset per HDF5 file.
//
//   /X                 float32 (num_samples, maxlen), chunks of whole rows (~1 MiB), deflate 3;
//                      or IEEE binary16 (little-endian) in chunks of as many rows, when
//                      a writer is asked for float16: the readers widen it to float32
//   /labels            int8 (n,)         /label_names  fixed-length ASCII strings
//   /cube_shapes       int32 (n_cubes, 2) contiguous
//   /cube_resolutions  float64 (n_cubes,) contiguous
//   /scanlens          int32 (n_cubes,)  contiguous
//   /unsupervised      uint8 scalar
//   /Z, /V             float32, only when set
// and, written by the sonivex layer's writers only (the readers of the layout
// above ignore them):
//   /cube_sample_rates_mhz  float64 (n_cubes,) contiguous, NaN when not known
//   /cube_tzeros_ns         float64 (n_cubes,) contiguous: time of column 0 of X
//   /cube_headers           fixed-length strings (n_cubes,): each scan's header as JSON, "" when not known
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sonivex/dataset.hpp"
#include "sonivex/io/file_identity.hpp"
#include "sonivex/progress.hpp"

namespace sonivex {

// The element type a writer stores X in; readers give float32 either way.
enum class float_storage { float32, float16 };

// The physics of a dataset's cubes: what its samples mean in time.
struct dataset_physics {
    std::vector<double> sample_rates_mhz;
    std::vector<double> tzeros_ns;
    std::vector<std::string> headers;
};

// Everything of a .h5samd file but the samples of its matrices: what a deferred
// dataset, the streaming preprocessing and the merge need before they read X.
struct h5samd_layout {
    std::uint64_t rows = 0, cols = 0;  // extents of X; 0 x 0 when the file has none
    std::optional<std::pair<std::uint64_t, std::uint64_t>> z_extents, v_extents;
    // The `labels` and `label_names` datasets as stored (empty when absent).
    std::vector<std::int8_t> label_values;
    std::vector<std::string> label_names;
    // The labels read_h5samd gives the dataset: none when unsupervised or empty.
    std::optional<sam_labels> labels;
    std::vector<std::pair<std::int32_t, std::int32_t>> cube_shapes;
    std::vector<double> cube_resolutions;
    std::vector<std::int32_t> scanlens;  // X's width per cube when the file has none
    bool unsupervised = false;
    std::optional<dataset_physics> physics;  // none in files without it
    file_identity identity;  // of the file read, for readers that open it again later
};

// Reads the layout with read_h5samd's rules, checks and messages, opening X,
// Z and V only for their extents.
h5samd_layout read_h5samd_layout(const std::string& path);

// Throws std::invalid_argument "Path must end with .h5samd" (exact case) before
// touching the file; HDF5 failures are "write_h5samd(<path>): <detail>".
// Progress: bytes of X, Z and V in memory, as they are compressed and written.
// `physics`, when given, is written after everything else.
void write_h5samd(const std::string& path, const sam_dataset& dataset, progress p = {},
                  const dataset_physics* physics = nullptr);

// Every dataset in the file is optional; older files without `scanlens` or
// `unsupervised` read as documented. HDF5 failures are "read_h5samd(<path>): ...".
// Progress: bytes of X, Z and V in memory, as they are read.
sam_dataset read_h5samd(const std::string& path, progress p = {});

// The converter's first pass: every input's extents (the samples are not
// read), cube shape and resolution from its header, the labels merged by
// class name and the resolved unsupervised flag. Refuses inputs whose header
// or labels contradict their samples ("read_h5sam(<input>): ...") and, in a
// supervised result, unlabeled cubes.
struct conversion_plan {
    std::vector<std::uint64_t> rows;  // per input
    std::vector<std::pair<std::int32_t, std::int32_t>> cube_shapes;
    std::vector<double> cube_resolutions;
    std::vector<std::int32_t> scanlens;
    sam_labels labels;
    bool unsupervised = false;
    std::uint64_t total = 0, maxlen = 0;
    std::vector<file_identity> identities;  // per input, as read
};
// `checks` (when given) is checked before each input.
conversion_plan plan_conversion(const std::vector<std::string>& input_paths,
                                std::optional<bool> unsupervised, const progress* checks = nullptr);

// Streams many .h5sam files into one .h5samd file holding at most one input's
// matrix in memory at a time. Before anything is written it refuses an output
// that is one of the inputs (the same file through any link) and inputs whose
// header or labels contradict their samples ("read_h5sam(<input>): ...").
// Progress: bytes of input samples (int8, one per sample) converted and
// written; the work starts once every input has been checked, and stops can
// happen throughout.
// `storage`: X's element type in the file (float16 rounds to nearest even;
// std::invalid_argument at a value beyond it, the output left as it was).
void convert_h5sam_to_h5samd(const std::vector<std::string>& input_paths, const std::string& output_path,
                             std::optional<bool> unsupervised, float pad_value, progress p = {},
                             const dataset_physics* physics = nullptr,
                             float_storage storage = float_storage::float32);

}  // namespace sonivex
