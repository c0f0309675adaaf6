// Preprocessing of a dataset's signal matrix by strategy name.
#pragma once

#include <cstdint>
#include <string>

#include "sonivex/array.hpp"
#include "sonivex/dataset.hpp"

namespace sonivex {

// The union of every strategy's parameters; each strategy reads only its own.
struct preprocess_options {
    double cutoff = 0.0;
    double cutoff_low = 0.0;
    double cutoff_high = 0.0;
    double fs = 0.0;
    std::string mode = "minmax";
    std::uint64_t window_length = 5;
    std::uint64_t polyorder = 2;
    std::uint64_t kernel_size = 3;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t window = 5;
};

// Runs one of 'lp', 'bp', 'normalize', 'savgol', 'medfilt', 'gate', 'detrend',
// 'envelope', 'moving_average' on `signals` and returns the new matrix.
matrix<float> preprocess(matrix_view<float> signals, const std::string& strategy,
                         const preprocess_options& options);

// Replaces the dataset's X by the processed matrix, only once it is complete.
void preprocess_dataset(sam_dataset& dataset, const std::string& strategy,
                        const preprocess_options& options);

}  // namespace sonivex
