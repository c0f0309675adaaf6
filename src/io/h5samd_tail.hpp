// Everything after X in the .h5samd layout, shared by the writers of that
// format (SAMDataset.save, the converter, the streaming writer).
#pragma once

#include <hdf5.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sonivex {

void write_dataset_tail(hid_t file_id, const std::vector<std::int8_t>& label_values,
                        const std::vector<std::string>& label_names,
                        const std::vector<std::pair<std::int32_t, std::int32_t>>& cube_shapes,
                        const std::vector<double>& resolutions,
                        const std::vector<std::int32_t>& scanlens, bool unsupervised);

}  // namespace sonivex
