// Envelope and spectral utilities.
#include "sonivex/dsp/spectral.hpp"

#include <pocketfft_hdronly.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "kernels.hpp"
#include "sonivex/parallel.hpp"

namespace sonivex {

using detail::lane_sum;

namespace {

namespace pf = pocketfft::detail;

// Several rows are transformed at once, one per SIMD lane of pocketfft's vector
// type (each lane undergoes exactly the scalar operations, so a row's result does
// not depend on which rows share its batch).
#ifdef POCKETFFT_NO_VECTORS
using lanes_t = double;
constexpr std::size_t lanes = 1;
inline double lane_of(const lanes_t& v, std::size_t) { return v; }
#else
using lanes_t = pf::vtype_t<double>;
constexpr std::size_t lanes = pf::VLEN<double>::val;
inline double lane_of(const lanes_t& v, std::size_t l) { return v[l]; }
#endif
static_assert(sizeof(lanes_t) == lanes * sizeof(double));
static_assert(sizeof(pocketfft::detail::cmplx<lanes_t>) == 2 * sizeof(lanes_t));

}  // namespace

array2d<float> envelope(const array2d<float>& data) {
    require_nonempty_rows(data.cols);
    const std::size_t n = data.cols;
    array2d<float> out(data.rows, n);
    if (data.rows == 0) return out;
    // Plans are built once and shared read-only; every exec runs on its caller's
    // thread with its own scratch.
    const pf::pocketfft_r<double> rplan(n);
    const pf::pocketfft_c<double> cplan(n);
    const double scale = 1.0 / static_cast<double>(n);
    const std::size_t groups = (data.rows + lanes - 1) / lanes;
    parallel_row_blocks(groups, rows_threshold / lanes, [&](std::size_t gbegin, std::size_t gend) {
        std::vector<lanes_t> buf(n);
        std::vector<pf::cmplx<lanes_t>> spectrum(n);
        std::vector<double> mag(n * lanes);
        for (std::size_t g = gbegin; g < gend; ++g) {
            const std::size_t r0 = g * lanes;
            const std::size_t used = std::min(lanes, static_cast<std::size_t>(data.rows) - r0);
            // Lane-interleaved double view of the batch: element (j, l) at j * lanes + l
            // (GCC vector types alias their element type). Spare lanes hold zeros.
            double* bd = reinterpret_cast<double*>(buf.data());
            for (std::size_t l = 0; l < lanes; ++l) {
                if (l < used) {
                    const float* x = data.row(r0 + l);
                    for (std::size_t j = 0; j < n; ++j) bd[j * lanes + l] = static_cast<double>(x[j]);
                } else {
                    for (std::size_t j = 0; j < n; ++j) bd[j * lanes + l] = 0.0;
                }
            }
            rplan.exec(buf.data(), 1.0, true);  // r0, r1, i1, r2, i2, ... (halfcomplex)
            const lanes_t zero{};
            spectrum[0] = pf::cmplx<lanes_t>(buf[0], zero);
            std::size_t k = 1;
            for (; 2 * k < n; ++k) spectrum[k] = pf::cmplx<lanes_t>(buf[2 * k - 1] * 2.0, buf[2 * k] * 2.0);
            if (n % 2 == 0 && n >= 2) {
                spectrum[k] = pf::cmplx<lanes_t>(buf[n - 1], zero);  // Nyquist bin counted once
                ++k;
            }
            for (; k < n; ++k) spectrum[k] = pf::cmplx<lanes_t>(zero, zero);
            cplan.exec(spectrum.data(), scale, false);
            // |analytic signal|, all lanes at once (vectorisable), then one row per lane.
            for (std::size_t j = 0; j < n; ++j) {
                const lanes_t re = spectrum[j].r, im = spectrum[j].i;
                const lanes_t m2 = re * re + im * im;
                for (std::size_t l = 0; l < lanes; ++l) mag[j * lanes + l] = std::sqrt(lane_of(m2, l));
            }
            for (std::size_t l = 0; l < used; ++l) {
                float* y = out.row(r0 + l);
                for (std::size_t j = 0; j < n; ++j) y[j] = static_cast<float>(mag[j * lanes + l]);
            }
        }
    });
    return out;
}

std::vector<double> kurt(const array2d<float>& data) {
    const std::size_t n = data.cols;
    std::vector<double> out(data.rows, 0.0);
    if (n == 0) {
        std::fill(out.begin(), out.end(), std::numeric_limits<double>::quiet_NaN());
        return out;
    }
    const double inv_n = 1.0 / static_cast<double>(n);
    parallel_rows(data.rows, rows_threshold, [&](std::size_t row) {
        const float* x = data.row(row);
        const double mu = lane_sum(n, [&](std::size_t i) { return static_cast<double>(x[i]); }) * inv_n;
        const double m2 = lane_sum(n, [&](std::size_t i) {
            const double d = static_cast<double>(x[i]) - mu;
            return d * d;
        });
        const double m4 = lane_sum(n, [&](std::size_t i) {
            const double d = static_cast<double>(x[i]) - mu;
            const double d2 = d * d;
            return d2 * d2;
        });
        const double v = m2 * inv_n;
        out[row] = v == 0.0 ? std::numeric_limits<double>::quiet_NaN()
                            : m4 / (v * v * static_cast<double>(n));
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

std::pair<std::vector<double>, std::vector<double>> fft_spec(std::span<const float> signal,
                                                             double d) {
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

std::vector<double> spectral_entropy(const array2d<float>& psd, double base) {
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

std::vector<double> spectral_flatness(const array2d<float>& psd) {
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

std::vector<double> spectral_centroid(std::span<const float> freqs, const array2d<float>& psd) {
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

std::vector<double> spectral_energy_ratio(std::span<const float> freqs, const array2d<float>& psd,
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
        const double u = lane_sum(m, [&](std::size_t j) { return upper[j] ? static_cast<double>(p[j]) : 0.0; });
        const double b = lane_sum(m, [&](std::size_t j) { return upper[j] ? 0.0 : static_cast<double>(p[j]); });
        out[row] = b == 0.0 ? 0.0 : u / b;
    });
    return out;
}

}  // namespace sonivex
