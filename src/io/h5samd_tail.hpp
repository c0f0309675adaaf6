// Everything after X in the .h5samd layout, shared by the writers of that
// format (SAMDataset.save, the converter, the streaming writer).
#pragma once

#include <hdf5.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sonivex/io/h5samd.hpp"

namespace sonivex {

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
