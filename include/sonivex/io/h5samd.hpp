// The dataset file format (.h5samd): one pooled dataset per HDF5 file.
//
//   /X                 float32 (num_samples, maxlen), chunks of whole rows (~1 MiB), deflate 3
//   /labels            int8 (n,)         /label_names  fixed-length ASCII strings
//   /cube_shapes       int32 (n_cubes, 2) contiguous
//   /cube_resolutions  float64 (n_cubes,) contiguous
//   /scanlens          int32 (n_cubes,)  contiguous
//   /unsupervised      uint8 scalar
//   /Z, /V             float32, only when set
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sonivex/dataset.hpp"
#include "sonivex/progress.hpp"

namespace sonivex {

// Throws std::invalid_argument "Path must end with .h5samd" (exact case) before
// touching the file; HDF5 failures are "write_h5samd(<path>): <detail>".
// Progress: bytes of X, Z and V in memory, as they are compressed and written.
void write_h5samd(const std::string& path, const sam_dataset& dataset, progress p = {});

// Every dataset in the file is optional; older files without `scanlens` or
// `unsupervised` read as documented. HDF5 failures are "read_h5samd(<path>): ...".
// Progress: bytes of X, Z and V in memory, as they are read.
sam_dataset read_h5samd(const std::string& path, progress p = {});

// Streams many .h5sam files into one .h5samd file holding at most one input's
// matrix in memory at a time. Before anything is written it refuses an output
// that is one of the inputs (the same file through any link) and inputs whose
// header or labels contradict their samples ("read_h5sam(<input>): ...").
// Progress: bytes of input samples (int8, one per sample) converted and
// written; the work starts once every input has been checked, and stops can
// happen throughout.
void convert_h5sam_to_h5samd(const std::vector<std::string>& input_paths,
                             const std::string& output_path, std::optional<bool> unsupervised,
                             float pad_value, progress p = {});

// Exact-case extension test shared by the dataset reader, writer and converter.
bool has_exact_extension(const std::string& path, const char* extension);

}  // namespace sonivex
