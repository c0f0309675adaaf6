// Small shared helpers of the signal-processing kernels (not a public header).
#pragma once

#include <cstddef>

namespace sonivex::detail {

// Sum of f(i) over i in [0, n), accumulated in double in eight interleaved
// partial sums (element i goes to partial sum i % 8) that are then added
// pairwise. The order of additions depends only on n, never on the CPU, the
// vector width or the thread count, and the independent partial sums let the
// loop run at memory speed instead of at the latency of one addition chain.
template <class F>
inline double lane_sum(std::size_t n, F&& f) {
    constexpr std::size_t L = 8;
    double acc[L] = {};
    std::size_t i = 0;
    for (; i + L <= n; i += L)
        for (std::size_t l = 0; l < L; ++l) acc[l] += f(i + l);
    for (std::size_t l = 0; i + l < n; ++l) acc[l] += f(i + l);
    return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

// y[j] = sum over k = 0 .. w-1 of c[k] * x[j + k], for j in [0, len), each sum
// accumulated from 0 in increasing k. Outputs are computed in blocks of eight
// whose partial sums stay in registers across the k loop (instead of streaming y
// through memory once per tap); every output sees the same operations in the
// same order as the plain double loop, so the result is identical to it.
inline void correlate(const double* __restrict x, const double* __restrict c, std::size_t w,
                      double* __restrict y, std::size_t len) {
    constexpr std::size_t B = 8;
    std::size_t j = 0;
    for (; j + B <= len; j += B) {
        double acc[B] = {};
        for (std::size_t k = 0; k < w; ++k) {
            const double ck = c[k];
            const double* xs = x + j + k;
            for (std::size_t l = 0; l < B; ++l) acc[l] += ck * xs[l];
        }
        for (std::size_t l = 0; l < B; ++l) y[j + l] = acc[l];
    }
    for (; j < len; ++j) {
        double acc = 0.0;
        for (std::size_t k = 0; k < w; ++k) acc += c[k] * x[j + k];
        y[j] = acc;
    }
}

}  // namespace sonivex::detail
