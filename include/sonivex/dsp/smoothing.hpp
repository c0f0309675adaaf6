// Smoothing and conditioning primitives. Each takes a float32
// signal matrix (one signal per row; usually a view over a NumPy buffer), never
// modifies it, and returns a new owning float32 matrix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "sonivex/array.hpp"

namespace sonivex {

// Dense solve of the m x m system `a` (row-major) x = rhs by Gaussian elimination
// with partial pivoting; a zero pivot (or a non-finite one, from entries that
// overflowed) throws std::runtime_error
// "solve_linear: singular system". Returns x.
std::vector<double> solve_linear(std::vector<double> a, std::vector<double> rhs, std::size_t m);

// Savitzky-Golay smoothing with least-squares edge fits ("interp" mode).
matrix<float> savgol(matrix_view<float> data, std::uint64_t window_length, std::uint64_t polyorder);

// Median filter with an odd kernel; the row is mirrored about its end samples
// (periodically for kernels wider than one reflection covers).
matrix<float> medfilt(matrix_view<float> data, std::uint64_t kernel_size);

// Zero-padded moving average (divisor always `window`).
matrix<float> moving_average(matrix_view<float> data, std::uint64_t window);

// Removes the least-squares straight line from every row.
matrix<float> detrend(matrix_view<float> data);

enum class normalize_mode { max, zscore, minmax };

// Parses "max", "zscore" or "minmax" (case-sensitive); otherwise throws
// std::invalid_argument "Unknown normalization mode: " + mode.
normalize_mode parse_normalize_mode(std::string_view mode);

// Per-row normalisation.
matrix<float> normalize(matrix_view<float> data, normalize_mode mode);
matrix<float> normalize(matrix_view<float> data, std::string_view mode);

// Columns [start, e) of every row with e = end, or the row length when end is 0.
matrix<float> gate(matrix_view<float> data, std::uint64_t start, std::uint64_t end);

}  // namespace sonivex
