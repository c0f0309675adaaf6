// Envelope and spectral utilities.
#include "sonivex/dsp/spectral.hpp"

#include <pocketfft_hdronly.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "kernels.hpp"
#include "simd/row_kernels.hpp"
#include "sonivex/parallel.hpp"

namespace sonivex {

using detail::lane_sum;

namespace pf = pocketfft::detail;

matrix<float> envelope(matrix_view<float> data) {
    require_nonempty_rows(data.cols);
    const std::size_t n = data.cols;
    const simd::kernel_table& kernels = simd::active();
    // Threads take whole groups of rows, so that the kernels' batches of rows
    // (one per vector lane) stay full.
    return detail::map_row_blocks(
        data, n, rows_threshold,
        [&](const float* src, float* dst, std::size_t count) {
            kernels.envelope_rows(src, dst, count, n);
        },
        8);
}

std::vector<double> kurt(matrix_view<float> data) {
    const std::size_t n = data.cols;
    std::vector<double> out(data.rows);
    if (n == 0) {
        std::fill(out.begin(), out.end(), std::numeric_limits<double>::quiet_NaN());
        return out;
    }
    const simd::kernel_table& kernels = simd::active();
    parallel_row_blocks(data.rows, rows_threshold, [&](std::size_t begin, std::size_t end) {
        kernels.kurt_rows(data.row(begin), out.data() + begin, end - begin, n);
    });
    return out;
}

std::vector<double> time_index(double tzero, double delta_t, std::uint64_t num) {
    std::vector<double> t(num);
    if (num == 0) return t;
    if (num == 1) {
        t[0] = tzero;
        return t;
    }
    const double step = delta_t / static_cast<double>(num - 1);
    for (std::size_t i = 0; i < num; ++i) t[i] = std::fma(static_cast<double>(i), step, tzero);
    return t;
}

std::pair<std::vector<double>, std::vector<double>> fft_spec(std::span<const float> signal, double d) {
    const std::size_t n = signal.size();
    if (n == 0) throw std::invalid_argument("fft_spec: empty signal");
    std::vector<double> x(signal.begin(), signal.end());
    const pf::pocketfft_r<double> plan(n);
    plan.exec(x.data(), 1.0, true);  // halfcomplex order
    const std::size_t bins = n / 2 + 1;
    std::vector<double> mag(bins), freqs(bins);
    mag[0] = std::sqrt(x[0] * x[0]);
    for (std::size_t k = 1; k < bins; ++k) {
        const double re = x[2 * k - 1];
        const double im = 2 * k < n ? x[2 * k] : 0.0;
        mag[k] = std::sqrt(re * re + im * im);
    }
    const double unit = 1.0 / (static_cast<double>(n) * d);
    for (std::size_t k = 0; k < bins; ++k) freqs[k] = unit * static_cast<double>(k);
    return {std::move(mag), std::move(freqs)};
}

std::vector<double> spectral_entropy(matrix_view<float> psd, double base) {
    const std::size_t m = psd.cols;
    std::vector<double> out(psd.rows, 0.0);
    const double c = 1.0 / std::log(base);
    parallel_rows(psd.rows, rows_threshold, [&](std::size_t row) {
        const float* p = psd.row(row);
        const double s = lane_sum(m, [&](std::size_t j) { return static_cast<double>(p[j]); });
        if (s == 0.0) return;
        const double inv = 1.0 / s;
        const double l = lane_sum(m, [&](std::size_t j) {
            const double q = static_cast<double>(p[j]) * inv;
            return q > 0.0 ? q * std::log(q) : 0.0;
        });
        out[row] = -c * l;
    });
    return out;
}

namespace {

// Sum of ln(p[j] + 1e-10) over a row without a logarithm per element: every term
// v = p + 1e-10 (a positive normal double) is split exactly into 2^e * f with f in
// [1, 2); the integer exponents are summed and the mantissas multiplied in eight
// interleaved products that are renormalised (exactly, by moving their exponents
// into the integer sums) before they could overflow. One logarithm per row then
// gives  sum ln v = (sum e) ln 2 + ln(prod f). Only the products round (relative
// 2^-53 each), so the sum agrees with the term-by-term one to rounding level.
// Returns false (sum untouched) when a term is not a positive normal finite
// double (negative, zero, NaN or infinite PSD values): the caller then sums
// std::log term by term, which gives those inputs their usual -inf / NaN results.
bool sum_log_regularised(const float* p, std::size_t m, double& sum) {
    constexpr std::size_t L = 8;
    constexpr std::uint64_t mant_mask = 0x000FFFFFFFFFFFFFull, one_bits = 0x3FF0000000000000ull;
    constexpr std::size_t renorm_every = 512;  // L-lane steps; products stay below 2^512
    double prod[L];
    std::int64_t exps[L] = {};
    for (std::size_t l = 0; l < L; ++l) prod[l] = 1.0;
    bool ok = true;
    const auto renormalise = [&] {
        for (std::size_t l = 0; l < L; ++l) {
            const std::uint64_t b = std::bit_cast<std::uint64_t>(prod[l]);
            exps[l] += static_cast<std::int64_t>(b >> 52) - 1023;
            prod[l] = std::bit_cast<double>((b & mant_mask) | one_bits);
        }
    };
    const auto step = [&](std::size_t l, float pj) {
        const double v = static_cast<double>(pj) + 1e-10;
        ok &= (v >= std::numeric_limits<double>::min()) & (v <= std::numeric_limits<double>::max());
        const std::uint64_t b = std::bit_cast<std::uint64_t>(v);
        exps[l] += static_cast<std::int64_t>(b >> 52) - 1023;
        prod[l] *= std::bit_cast<double>((b & mant_mask) | one_bits);
    };
    std::size_t j = 0, steps = 0;
    for (; j + L <= m; j += L) {
        for (std::size_t l = 0; l < L; ++l) step(l, p[j + l]);
        if (++steps == renorm_every) {
            renormalise();
            steps = 0;
        }
    }
    for (std::size_t l = 0; j + l < m; ++l) step(l, p[j + l]);
    if (!ok) return false;
    renormalise();
    double f = 1.0;  // product of eight mantissas in [1, 2): below 256, exact exponent bookkeeping
    std::int64_t e = 0;
    for (std::size_t l = 0; l < L; ++l) {
        f *= prod[l];
        e += exps[l];
    }
    constexpr double ln2_hi = 6.93147180369123816490e-01;  // 0x3FE62E42FEE00000 (ln 2 split in two)
    constexpr double ln2_lo = 1.90821492927058770002e-10;
    const double de = static_cast<double>(e);
    sum = (de * ln2_hi + std::log(f)) + de * ln2_lo;
    return true;
}

}  // namespace

std::vector<double> spectral_flatness(matrix_view<float> psd) {
    const std::size_t m = psd.cols;
    std::vector<double> out(psd.rows, 0.0);
    if (m == 0) return out;
    const double inv_m = 1.0 / static_cast<double>(m);
    parallel_rows(psd.rows, rows_threshold, [&](std::size_t row) {
        const float* p = psd.row(row);
        double g = 0.0;
        if (!sum_log_regularised(p, m, g))
            g = lane_sum(m, [&](std::size_t j) { return std::log(static_cast<double>(p[j]) + 1e-10); });
        const double a = lane_sum(m, [&](std::size_t j) { return static_cast<double>(p[j]); }) * inv_m;
        if (a == 0.0) return;
        out[row] = std::exp(g * inv_m) / a;
    });
    return out;
}

std::vector<double> spectral_centroid(std::span<const float> freqs, matrix_view<float> psd) {
    const std::size_t m = psd.cols;
    if (freqs.size() != m) throw std::invalid_argument("spectral_centroid: freqs/psd length mismatch");
    std::vector<double> out(psd.rows, 0.0);
    const float* f = freqs.data();
    parallel_rows(psd.rows, rows_threshold, [&](std::size_t row) {
        const float* p = psd.row(row);
        const double s = lane_sum(m, [&](std::size_t j) { return static_cast<double>(p[j]); });
        const double t = lane_sum(m, [&](std::size_t j) { return static_cast<double>(p[j] * f[j]); });
        out[row] = s == 0.0 ? 0.0 : t / s;
    });
    return out;
}

std::vector<double> spectral_energy_ratio(std::span<const float> freqs, matrix_view<float> psd,
                                          double critical_freq) {
    const std::size_t m = psd.cols;
    if (freqs.size() != m)
        throw std::invalid_argument("spectral_energy_ratio: freqs/psd length mismatch");
    std::vector<double> out(psd.rows, 0.0);
    // Bins at or above the critical frequency; an unordered comparison counts below.
    std::vector<unsigned char> upper(m);
    for (std::size_t j = 0; j < m; ++j) upper[j] = static_cast<double>(freqs[j]) >= critical_freq;
    parallel_rows(psd.rows, rows_threshold, [&](std::size_t row) {
        const float* p = psd.row(row);
        const double u =
            lane_sum(m, [&](std::size_t j) { return upper[j] ? static_cast<double>(p[j]) : 0.0; });
        const double b =
            lane_sum(m, [&](std::size_t j) { return upper[j] ? 0.0 : static_cast<double>(p[j]); });
        out[row] = b == 0.0 ? 0.0 : u / b;
    });
    return out;
}

}  // namespace sonivex
