// Envelope and spectral utilities: the Hilbert envelope of the
// `preprocessing` submodule and the per-signal statistics and PSD descriptors
// of the `utils` submodule. All arithmetic is double precision; per-row results
// are float64 vectors of length rows (0 where a row yields nothing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "sonivex/array.hpp"

namespace sonivex {

// |analytic signal| of every row (pocketfft, double precision, one thread per transform).
matrix<float> envelope(matrix_view<float> data);

// Biased Pearson kurtosis of every row (NaN for empty or constant rows).
std::vector<double> kurt(matrix_view<float> data);

// num values from tzero to tzero + delta_t inclusive (step delta_t / (num - 1)).
std::vector<double> time_index(double tzero, double delta_t, std::uint64_t num);

// (magnitude, freqs) of the real FFT of one signal, floor(n/2) + 1 bins each.
// An empty signal is rejected with std::invalid_argument "fft_spec: empty signal".
std::pair<std::vector<double>, std::vector<double>> fft_spec(std::span<const float> signal, double d);

// Descriptors of PSD rows (n_signals, n_freqs).
std::vector<double> spectral_entropy(matrix_view<float> psd, double base);
std::vector<double> spectral_flatness(matrix_view<float> psd);
// Both throw std::invalid_argument "<name>: freqs/psd length mismatch" when
// freqs.size() != psd.cols.
std::vector<double> spectral_centroid(std::span<const float> freqs, matrix_view<float> psd);
std::vector<double> spectral_energy_ratio(std::span<const float> freqs, matrix_view<float> psd,
                                          double critical_freq);

}  // namespace sonivex
