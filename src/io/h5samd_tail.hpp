// Everything after X in the .h5samd layout, shared by the writers of that
// format (SAMDataset.save, the converter, the streaming writer).
#pragma once

#include <hdf5.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "io/hdf5_util.hpp"
#include "sonivex/io/h5samd.hpp"

namespace sonivex {

// A float matrix (X, Z, V) created as write_h5samd creates it, its elements
// stored as `storage` (chunks of the same rows either way); write float rows
// to it through a row_chunk_writer with memory type native float.
h5::dataset create_float_matrix(hid_t loc, const char* name, std::uint64_t rows, std::uint64_t cols,
                                float_storage storage = float_storage::float32);

void write_dataset_tail(hid_t file_id, const std::vector<std::int8_t>& label_values,
                        const std::vector<std::string>& label_names,
                        const std::vector<std::pair<std::int32_t, std::int32_t>>& cube_shapes,
                        const std::vector<double>& resolutions,
                        const std::vector<std::int32_t>& scanlens, bool unsupervised);

// std::invalid_argument unless `physics` has one entry of each kind per cube.
void require_physics_of(const dataset_physics& physics, std::size_t n_cubes);

// The cubes' physics (sample rates, time origins, headers), written after
// everything else.
void write_dataset_physics(hid_t file_id, const dataset_physics& physics);

// The physics datasets of a file, or none when it has not all three.
std::optional<dataset_physics> read_dataset_physics(hid_t file_id);

}  // namespace sonivex
