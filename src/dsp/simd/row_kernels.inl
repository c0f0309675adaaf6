// Bodies of the row kernels, included once per instruction-set target by
// row_kernels_<target>.cpp, which defines
//   SONIVEX_SIMD_TARGET  the target's name (also its namespace)
//   SONIVEX_SIMD_BLOCK   doubles per register block of the sliding sums
//   SONIVEX_VEC_DOUBLES  doubles per vector register
//   SONIVEX_IIR_GROUPS   vector registers of rows filtered together by the IIR
//   SONIVEX_FFT_DLANES, SONIVEX_FFT_FLANES  transforms computed together (double, float)
// The block sizes only decide how much independent work the loops expose to
// the vector units; no result depends on them.
//
// This file is compiled with wider instruction sets than the rest of the
// module. An inline function or template instantiation that it shared with
// other translation units (std::vector<double>'s members, say) would be emitted
// here with those instructions too, and the linker keeps one copy for the whole
// module: possibly this one, which would then also run on CPUs without them.
// So everything defined here lives in the target's own namespace: pocketfft is
// included under a per-target name, scratch buffers are a type of this file,
// and the helpers are templates over lambdas of this file.
#ifndef SONIVEX_SIMD_TARGET
#error "row_kernels.inl is included by a row_kernels_<target>.cpp"
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

#if defined(__AVX2__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "../kernels.hpp"
#include "row_kernels.hpp"

#define SONIVEX_CONCAT_(a, b) a##b
#define SONIVEX_CONCAT(a, b) SONIVEX_CONCAT_(a, b)
#define SONIVEX_STRING_(a) #a
#define SONIVEX_STRING(a) SONIVEX_STRING_(a)
#define pocketfft SONIVEX_CONCAT(sonivex_pocketfft_, SONIVEX_SIMD_TARGET)
#include <pocketfft_hdronly.h>
#undef pocketfft
#define SONIVEX_POCKETFFT SONIVEX_CONCAT(sonivex_pocketfft_, SONIVEX_SIMD_TARGET)

namespace sonivex::simd::SONIVEX_SIMD_TARGET {

// Vectors are passed and returned by value only between functions of this
// file's anonymous namespace, never across an ABI boundary.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

using detail::lane_sum;
namespace pf = SONIVEX_POCKETFFT::detail;

constexpr std::size_t block = SONIVEX_SIMD_BLOCK;

// Four doubles; one register with AVX2, two with SSE2 or NEON. (Vector types
// are declared here, not from a template parameter, whose vector_size GCC drops.)
using dvec4 = double __attribute__((vector_size(4 * sizeof(double))));
using dvec2 = double __attribute__((vector_size(2 * sizeof(double))));
using fvec4 = float __attribute__((vector_size(4 * sizeof(float))));
using fvec2 = float __attribute__((vector_size(2 * sizeof(float))));

// Uninitialised, 64-byte aligned scratch owned by one call.
template <class T>
class scratch {
public:
    explicit scratch(std::size_t n)
        : p_(static_cast<T*>(::operator new(std::max<std::size_t>(n, 1) * sizeof(T), align))) {}
    ~scratch() { ::operator delete(p_, align); }
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;
    T* data() const { return p_; }
    T& operator[](std::size_t i) const { return p_[i]; }

private:
    static constexpr std::align_val_t align{64};
    T* p_;
};

// ---------------------------------------------------------------------------
// normalize
void normalize_rows(const float* x0, float* y0, std::size_t rows, std::size_t n, int mode) {
    const double inv_n = 1.0 / static_cast<double>(n);
    constexpr std::size_t L = 8;
    for (std::size_t r = 0; r < rows; ++r) {
        const float* __restrict x = x0 + r * n;
        float* __restrict y = y0 + r * n;
        if (mode == 0) {
            // Largest |x|, NaNs ignored (a NaN never compares greater), from 0.
            float m[L] = {};
            std::size_t i = 0;
            for (; i + L <= n; i += L)
                for (std::size_t l = 0; l < L; ++l) {
                    const float a = std::fabs(x[i + l]);
                    m[l] = a > m[l] ? a : m[l];
                }
            for (; i < n; ++i) {
                const float a = std::fabs(x[i]);
                m[0] = a > m[0] ? a : m[0];
            }
            float mx = 0.0f;
            for (std::size_t l = 0; l < L; ++l) mx = m[l] > mx ? m[l] : mx;
            const double factor = mx == 0.0f ? 1.0 : 1.0 / static_cast<double>(mx);
            for (std::size_t j = 0; j < n; ++j) y[j] = static_cast<float>(static_cast<double>(x[j]) * factor);
        } else if (mode == 1) {
            const double mean = lane_sum(n, [&](std::size_t i) { return static_cast<double>(x[i]); }) * inv_n;
            const double var = lane_sum(n, [&](std::size_t i) {
                const double d = static_cast<double>(x[i]) - mean;
                return d * d;
            }) * inv_n;
            const double inv_d = 1.0 / (var == 0.0 ? 1.0 : std::sqrt(var));
            for (std::size_t j = 0; j < n; ++j)
                y[j] = static_cast<float>((static_cast<double>(x[j]) - mean) * inv_d);
        } else {
            // NaNs ignored: a NaN never compares less or greater.
            constexpr float inf = std::numeric_limits<float>::infinity();
            float lo[L], hi[L];
            for (std::size_t l = 0; l < L; ++l) {
                lo[l] = inf;
                hi[l] = -inf;
            }
            std::size_t i = 0;
            for (; i + L <= n; i += L)
                for (std::size_t l = 0; l < L; ++l) {
                    const float v = x[i + l];
                    lo[l] = v < lo[l] ? v : lo[l];
                    hi[l] = v > hi[l] ? v : hi[l];
                }
            for (; i < n; ++i) {
                lo[0] = x[i] < lo[0] ? x[i] : lo[0];
                hi[0] = x[i] > hi[0] ? x[i] : hi[0];
            }
            float mn = inf, mx = -inf;
            for (std::size_t l = 0; l < L; ++l) {
                mn = lo[l] < mn ? lo[l] : mn;
                mx = hi[l] > mx ? hi[l] : mx;
            }
            const double low = static_cast<double>(mn);
            double range = static_cast<double>(mx) - low;
            if (range == 0.0) range = 1.0;
            const double inv_r = 1.0 / range;
            for (std::size_t j = 0; j < n; ++j)
                y[j] = static_cast<float>((static_cast<double>(x[j]) - low) * inv_r);
        }
    }
}

// ---------------------------------------------------------------------------
// detrend
void detrend_rows(const float* x0, float* y0, std::size_t rows, std::size_t n, const double* t,
                  const double* c, double tbar, double inv_n, double inv_s) {
    for (std::size_t r = 0; r < rows; ++r) {
        const float* __restrict x = x0 + r * n;
        float* __restrict y = y0 + r * n;
        const double mean = inv_n * lane_sum(n, [&](std::size_t i) { return static_cast<double>(x[i]); });
        const double slope = inv_s * lane_sum(n, [&](std::size_t i) {
            return c[i] * (static_cast<double>(x[i]) - mean);
        });
        const double shift = tbar * slope - mean;
        for (std::size_t i = 0; i < n; ++i)
            y[i] = static_cast<float>(static_cast<double>(x[i]) + shift - slope * t[i]);
    }
}

// ---------------------------------------------------------------------------
// kurtosis. Each row's sums accumulate exactly as lane_sum's (element i into
// partial sum i % 8, combined pairwise); R rows are summed side by side so that
// the vector units have more independent additions in flight than one row's
// eight partial sums. The second and fourth central moments share one pass.
template <std::size_t R>
void kurt_group(const float* x0, double* out, std::size_t n, double inv_n) {
    constexpr std::size_t L = 8;
    const auto combine = [](const double* a) {
        return ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]));
    };
    // Eight floats as two vectors of four doubles (lanes 0-3, 4-7).
    const auto load8 = [](const float* p, dvec4& lo, dvec4& hi) {
        fvec4 a, b;
        std::memcpy(&a, p, sizeof a);
        std::memcpy(&b, p + 4, sizeof b);
        lo = __builtin_convertvector(a, dvec4);
        hi = __builtin_convertvector(b, dvec4);
    };
    const float* x[R];
    for (std::size_t r = 0; r < R; ++r) x[r] = x0 + r * n;
    const std::size_t body = n - n % L;  // whole groups of L; the rest lane by lane as lane_sum does

    dvec4 v1[R][2];
    for (std::size_t r = 0; r < R; ++r) v1[r][0] = v1[r][1] = dvec4{};
    for (std::size_t i = 0; i < body; i += L)
        for (std::size_t r = 0; r < R; ++r) {
            dvec4 lo, hi;
            load8(x[r] + i, lo, hi);
            v1[r][0] += lo;
            v1[r][1] += hi;
        }
    double mu[R];
    for (std::size_t r = 0; r < R; ++r) {
        double s1[L];
        std::memcpy(s1, v1[r], sizeof s1);
        for (std::size_t l = 0; body + l < n; ++l) s1[l] += static_cast<double>(x[r][body + l]);
        mu[r] = combine(s1) * inv_n;
    }

    dvec4 v2[R][2], v4[R][2];
    for (std::size_t r = 0; r < R; ++r) v2[r][0] = v2[r][1] = v4[r][0] = v4[r][1] = dvec4{};
    for (std::size_t i = 0; i < body; i += L)
        for (std::size_t r = 0; r < R; ++r) {
            dvec4 lo, hi;
            load8(x[r] + i, lo, hi);
            const dvec4 dl = lo - mu[r], dh = hi - mu[r];
            const dvec4 ql = dl * dl, qh = dh * dh;
            v2[r][0] += ql;
            v2[r][1] += qh;
            v4[r][0] += ql * ql;
            v4[r][1] += qh * qh;
        }
    for (std::size_t r = 0; r < R; ++r) {
        double s2[L], s4[L];
        std::memcpy(s2, v2[r], sizeof s2);
        std::memcpy(s4, v4[r], sizeof s4);
        for (std::size_t l = 0; body + l < n; ++l) {
            const double d = static_cast<double>(x[r][body + l]) - mu[r];
            const double d2 = d * d;
            s2[l] += d2;
            s4[l] += d2 * d2;
        }
        const double v = combine(s2) * inv_n;
        const double m4 = combine(s4);
        out[r] = v == 0.0 ? std::numeric_limits<double>::quiet_NaN()
                          : m4 / (v * v * static_cast<double>(n));
    }
}

void kurt_rows(const float* x0, double* out, std::size_t rows, std::size_t n) {
    const double inv_n = 1.0 / static_cast<double>(n);
    std::size_t r = 0;
    for (; r + 2 <= rows; r += 2) kurt_group<2>(x0 + r * n, out + r, n, inv_n);
    if (r < rows) kurt_group<1>(x0 + r * n, out + r, n, inv_n);
}

// ---------------------------------------------------------------------------
// Sliding sums. y[j] = sum over k = 0 .. w-1 of term(j, k), accumulated from 0
// in increasing k, for j in [0, len). Outputs are computed `block` at a time,
// W per vector register, with their partial sums held in registers across the
// k loop (terms(j, k) gives the terms of outputs j .. j + W - 1); every output
// sees the same operations in the same order as the plain loop.
constexpr std::size_t W = SONIVEX_VEC_DOUBLES;
using dvecw = std::conditional_t<W == 4, dvec4, dvec2>;
using fvecw = std::conditional_t<W == 4, fvec4, fvec2>;

inline dvecw loadw(const double* p) {
    dvecw v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class Terms, class Term>
inline void sliding_sums(std::size_t w, float* __restrict y, std::size_t len, Terms&& terms, Term&& term) {
    constexpr std::size_t V = block / W;
    std::size_t j = 0;
    for (; j + block <= len; j += block) {
        dvecw acc[V];
        for (std::size_t v = 0; v < V; ++v) acc[v] = dvecw{};
        for (std::size_t k = 0; k < w; ++k)
            for (std::size_t v = 0; v < V; ++v) acc[v] += terms(j + W * v, k);
        for (std::size_t v = 0; v < V; ++v) {
            const fvecw f = __builtin_convertvector(acc[v], fvecw);
            std::memcpy(y + j + W * v, &f, sizeof f);
        }
    }
    for (; j < len; ++j) {
        double acc = 0.0;
        for (std::size_t k = 0; k < w; ++k) acc += term(j, k);
        y[j] = static_cast<float>(acc);
    }
}

// Zero-padded moving average: the weight 1/w is the same for every tap, so the
// product (1/w) * x[u] that every window containing u adds is computed once per
// sample; the sums then add exactly the terms the per-tap products would give.
void moving_average_rows(const float* x0, float* y0, std::size_t rows, std::size_t n,
                         std::size_t w, double* scratch_p) {
    const double c = 1.0 / static_cast<double>(w);
    const std::size_t o = (w - 1) / 2;
    double* __restrict p = scratch_p;  // o zeros, n products, w - 1 - o zeros
    for (std::size_t k = 0; k < o; ++k) p[k] = 0.0;
    for (std::size_t k = o + n; k < n + w - 1; ++k) p[k] = 0.0;
    for (std::size_t r = 0; r < rows; ++r) {
        const float* __restrict x = x0 + r * n;
        for (std::size_t j = 0; j < n; ++j) p[o + j] = c * static_cast<double>(x[j]);
        sliding_sums(
            w, y0 + r * n, n, [p](std::size_t j, std::size_t k) { return loadw(p + j + k); },
            [p](std::size_t j, std::size_t k) { return p[j + k]; });
    }
}

// ---------------------------------------------------------------------------
// Savitzky-Golay interior
void savgol_interior(const float* x, double* xd_p, float* y, std::size_t n, const double* coef,
                     std::size_t w) {
    double* __restrict xd = xd_p;
    for (std::size_t j = 0; j < n; ++j) xd[j] = static_cast<double>(x[j]);
    const std::size_t h = w / 2, len = n - w + 1;  // outputs h .. n - w + h
    sliding_sums(
        w, y + h, len, [xd, coef](std::size_t j, std::size_t k) { return coef[k] * loadw(xd + j + k); },
        [xd, coef](std::size_t j, std::size_t k) { return coef[k] * xd[j + k]; });
}

// ---------------------------------------------------------------------------
// IIR: transfer-function filtering of L rows at once, interleaved so that the
// independent recurrences overlap in the pipeline. Every row sees exactly the
// operations of filter_tf, in the same order. M is the filter order.
template <std::size_t M>
void iir_rows_order(const double* bc, const double* ac, const float* x0, float* y0,
                    std::size_t rows, std::size_t n) {
    // G groups of V rows, one vector register per group and state.
    constexpr std::size_t V = SONIVEX_VEC_DOUBLES, G = SONIVEX_IIR_GROUPS, L = V * G;
    using vec = double __attribute__((vector_size(V * sizeof(double))));
    double b[M + 1], a[M + 1];
    for (std::size_t i = 0; i <= M; ++i) {
        b[i] = bc[i];
        a[i] = ac[i];
    }
    for (std::size_t r0 = 0; r0 < rows; r0 += L) {
        const std::size_t lanes = std::min(L, rows - r0);
        const float* src[L];
        float* dst[L];
        for (std::size_t l = 0; l < L; ++l) {
            const std::size_t r = r0 + std::min(l, lanes - 1);  // spare lanes repeat the last row
            src[l] = x0 + r * n;
            dst[l] = y0 + r * n;
        }
        vec z[G][M] = {};
        for (std::size_t j = 0; j < n; ++j) {
            vec xv[G], yv[G];
            for (std::size_t g = 0; g < G; ++g) {
                vec in = {};
                for (std::size_t v = 0; v < V; ++v) in[v] = static_cast<double>(src[g * V + v][j]);
                xv[g] = in;
            }
            for (std::size_t g = 0; g < G; ++g) yv[g] = b[0] * xv[g] + z[g][0];
            for (std::size_t i = 0; i + 1 < M; ++i)
                for (std::size_t g = 0; g < G; ++g)
                    z[g][i] = b[i + 1] * xv[g] + z[g][i + 1] - a[i + 1] * yv[g];
            for (std::size_t g = 0; g < G; ++g) z[g][M - 1] = b[M] * xv[g] - a[M] * yv[g];
            // Spare lanes write the same value as the real row they repeat.
            for (std::size_t l = L; l-- > 0;) dst[l][j] = static_cast<float>(yv[l / V][l % V]);
        }
    }
}

void iir_rows(const double* b, const double* a, std::size_t m, const float* x, float* y,
              std::size_t rows, std::size_t n) {
    if (m == 3)
        iir_rows_order<3>(b, a, x, y, rows, n);
    else
        iir_rows_order<6>(b, a, x, y, rows, n);
}

// ---------------------------------------------------------------------------
// Zero-phase decimation: a cascade of second-order sections run forward and
// backward over the oddly padded rows, four rows per vector; every row sees
// exactly the operations of filter_sections_zero_phase, in the same order.
template <std::size_t S>
void cascade_pass(const double* c, const double* zi, std::size_t sections, dvec4* ext,
                  std::size_t m, bool forward) {
    // S > 0: the section count is known here and the states stay in registers.
    constexpr std::size_t cap = S > 0 ? S : 16;
    const std::size_t count = S > 0 ? S : sections;
    dvec4 z0[cap], z1[cap];
    const dvec4 first = forward ? ext[0] : ext[m - 1];
    for (std::size_t s = 0; s < count; ++s) {
        z0[s] = zi[2 * s] * first;
        z1[s] = zi[2 * s + 1] * first;
    }
    for (std::size_t step = 0; step < m; ++step) {
        const std::size_t j = forward ? step : m - 1 - step;
        dvec4 v = ext[j];
        for (std::size_t s = 0; s < count; ++s) {
            const double* k = c + 5 * s;  // b0, b1, b2, a1, a2 (divided by a0)
            const dvec4 y = v * k[0] + z0[s];
            z0[s] = v * k[1] + z1[s] - y * k[3];
            z1[s] = v * k[2] - y * k[4];
            v = y;
        }
        ext[j] = v;
    }
}

void decimate_rows(const double* coef, const double* zi, std::size_t sections,
                   const std::int8_t* x0, std::size_t row_stride, std::size_t rows, std::size_t n,
                   std::size_t q, std::size_t p, double* out) {
    constexpr std::size_t L = 4;
    const std::size_t m = n + 2 * p, out_n = (n + q - 1) / q;
    scratch<dvec4> ext(m);
    for (std::size_t r0 = 0; r0 < rows; r0 += L) {
        const std::size_t used = std::min(L, rows - r0);
        for (std::size_t j = 0; j < n; ++j) {
            dvec4 v = {};
            for (std::size_t l = 0; l < used; ++l) v[l] = static_cast<double>(x0[(r0 + l) * row_stride + j]);
            ext[p + j] = v;
        }
        for (std::size_t k = 0; k < p; ++k) ext[k] = 2.0 * ext[p] - ext[p + p - k];
        for (std::size_t k = 0; k < p; ++k) ext[p + n + k] = 2.0 * ext[p + n - 1] - ext[p + n - 2 - k];
        const auto both = [&](auto sections_known) {
            cascade_pass<decltype(sections_known)::value>(coef, zi, sections, ext.data(), m, true);
            // The backward pass runs from the end: the same as filtering the
            // reversed forward output and reversing the result.
            cascade_pass<decltype(sections_known)::value>(coef, zi, sections, ext.data(), m, false);
        };
        if (sections == 4)
            both(std::integral_constant<std::size_t, 4>{});
        else
            both(std::integral_constant<std::size_t, 0>{});
        for (std::size_t l = 0; l < used; ++l)
            for (std::size_t i = 0; i < out_n; ++i) out[(r0 + l) * out_n + i] = ext[p + i * q][l];
    }
}

// ---------------------------------------------------------------------------
// Small medians: each window of K keys sorted by odd-even transposition (K
// rounds of compare-exchanges), for `V` consecutive outputs at once. Keys are
// exact integers, so any correct selection yields the same median.
inline float key_float(std::int32_t k) {
    return std::bit_cast<float>(k ^ ((k >> 31) & 0x7FFFFFFF));
}

template <std::size_t K>
void small_median_k(const std::int32_t* __restrict ext, float* __restrict y, std::size_t n) {
    constexpr std::size_t V = 2 * block;  // outputs per step
    std::size_t j = 0;
    const auto sort_window = [](auto& v, std::size_t width) {
        for (std::size_t round = 0; round < K; ++round)
            for (std::size_t i = round & 1; i + 1 < K; i += 2)
                for (std::size_t l = 0; l < width; ++l) {
                    const std::int32_t a = v[i][l], b = v[i + 1][l];
                    v[i][l] = a < b ? a : b;
                    v[i + 1][l] = a < b ? b : a;
                }
    };
    for (; j + V <= n; j += V) {
        std::int32_t v[K][V];
        for (std::size_t i = 0; i < K; ++i)
            for (std::size_t l = 0; l < V; ++l) v[i][l] = ext[j + i + l];
        sort_window(v, V);
        for (std::size_t l = 0; l < V; ++l) y[j + l] = key_float(v[K / 2][l]);
    }
    for (; j < n; ++j) {
        std::int32_t v[K][1];
        for (std::size_t i = 0; i < K; ++i) v[i][0] = ext[j + i];
        sort_window(v, 1);
        y[j] = key_float(v[K / 2][0]);
    }
}

void small_median_row(const std::int32_t* ext, float* y, std::size_t n, std::size_t k) {
    static_assert(small_median_max == 9);
    switch (k) {
        case 3: small_median_k<3>(ext, y, n); break;
        case 5: small_median_k<5>(ext, y, n); break;
        case 7: small_median_k<7>(ext, y, n); break;
        default: small_median_k<9>(ext, y, n); break;
    }
}

// ---------------------------------------------------------------------------
// Envelope. Several rows are transformed at once, one per lane of pocketfft's
// vector type (each lane undergoes exactly the scalar operations, so a row's
// result does not depend on which rows share its batch or on the lane count).
#if SONIVEX_FFT_DLANES == 1
using dlanes_t = double;
constexpr std::size_t dlanes = 1;
inline double lane_of(const dlanes_t& v, std::size_t) { return v; }
#else
constexpr std::size_t dlanes = SONIVEX_FFT_DLANES;
using dlanes_t = double __attribute__((vector_size(dlanes * sizeof(double))));
inline double lane_of(const dlanes_t& v, std::size_t l) { return v[l]; }
#endif
static_assert(sizeof(dlanes_t) == dlanes * sizeof(double));
static_assert(sizeof(pf::cmplx<dlanes_t>) == 2 * sizeof(dlanes_t));

// d[j * dlanes + l] = double(row[l][j]) and back (rounded to float). Two lanes
// go W samples at a time (W doubles per vector register) through vector
// conversions and shuffles.
template <std::size_t W>
void interleave_pairs(const float* a, const float* b, double* __restrict d, std::size_t& j, std::size_t n) {
    using fv = std::conditional_t<W == 4, fvec4, fvec2>;
    using dv = std::conditional_t<W == 4, dvec4, dvec2>;
    for (; j + W <= n; j += W) {
        fv fa, fb;
        std::memcpy(&fa, a + j, sizeof fa);
        std::memcpy(&fb, b + j, sizeof fb);
        const dv da = __builtin_convertvector(fa, dv), db = __builtin_convertvector(fb, dv);
        dv lo, hi;
        if constexpr (W == 4) {
            lo = __builtin_shufflevector(da, db, 0, 4, 1, 5);
            hi = __builtin_shufflevector(da, db, 2, 6, 3, 7);
        } else {
            lo = __builtin_shufflevector(da, db, 0, 2);
            hi = __builtin_shufflevector(da, db, 1, 3);
        }
        std::memcpy(d + 2 * j, &lo, sizeof lo);
        std::memcpy(d + 2 * j + W, &hi, sizeof hi);
    }
}

template <std::size_t W>
void deinterleave_pairs(const double* __restrict d, float* a, float* b, std::size_t& j, std::size_t n) {
    using fv = std::conditional_t<W == 4, fvec4, fvec2>;
    using dv = std::conditional_t<W == 4, dvec4, dvec2>;
    for (; j + W <= n; j += W) {
        dv lo, hi;
        std::memcpy(&lo, d + 2 * j, sizeof lo);
        std::memcpy(&hi, d + 2 * j + W, sizeof hi);
        fv fa, fb;
        if constexpr (W == 4) {
            fa = __builtin_convertvector(__builtin_shufflevector(lo, hi, 0, 2, 4, 6), fv);
            fb = __builtin_convertvector(__builtin_shufflevector(lo, hi, 1, 3, 5, 7), fv);
        } else {
            fa = __builtin_convertvector(__builtin_shufflevector(lo, hi, 0, 2), fv);
            fb = __builtin_convertvector(__builtin_shufflevector(lo, hi, 1, 3), fv);
        }
        std::memcpy(a + j, &fa, sizeof fa);
        std::memcpy(b + j, &fb, sizeof fb);
    }
}

void interleave_rows(const float* const* row, double* __restrict d, std::size_t n) {
    std::size_t j = 0;
    if constexpr (dlanes == 2) interleave_pairs<SONIVEX_VEC_DOUBLES>(row[0], row[1], d, j, n);
    for (; j < n; ++j)
        for (std::size_t l = 0; l < dlanes; ++l) d[j * dlanes + l] = static_cast<double>(row[l][j]);
}

void deinterleave_rows(const double* __restrict d, float* const* row, std::size_t n) {
    std::size_t j = 0;
    if constexpr (dlanes == 2) deinterleave_pairs<SONIVEX_VEC_DOUBLES>(d, row[0], row[1], j, n);
    for (; j < n; ++j)
        for (std::size_t l = 0; l < dlanes; ++l) row[l][j] = static_cast<float>(d[j * dlanes + l]);
}

void envelope_rows(const float* x0, float* y0, std::size_t rows, std::size_t n) {
    const pf::pocketfft_r<double> rplan(n);
    const pf::pocketfft_c<double> cplan(n);
    const double scale = 1.0 / static_cast<double>(n);
    pf::arr<dlanes_t> buf(n);
    pf::arr<pf::cmplx<dlanes_t>> spectrum(n);
    scratch<double> mag(n * dlanes);
    scratch<float> zeros(n), discard(n);  // the input and output of spare lanes
    for (std::size_t j = 0; j < n; ++j) zeros[j] = 0.0f;
    for (std::size_t r0 = 0; r0 < rows; r0 += dlanes) {
        const std::size_t used = std::min(dlanes, rows - r0);
        // Lane-interleaved double view of the batch: element (j, l) at j * lanes + l
        // (GCC vector types alias their element type). Spare lanes hold zeros.
        double* bd = reinterpret_cast<double*>(buf.data());
        const float* rowp[dlanes];
        for (std::size_t l = 0; l < dlanes; ++l) rowp[l] = l < used ? x0 + (r0 + l) * n : zeros.data();
        interleave_rows(rowp, bd, n);
        rplan.exec(buf.data(), 1.0, true);  // r0, r1, i1, r2, i2, ... (halfcomplex)
        const dlanes_t zero{};
        spectrum[0] = pf::cmplx<dlanes_t>(buf[0], zero);
        std::size_t k = 1;
        for (; 2 * k < n; ++k) spectrum[k] = pf::cmplx<dlanes_t>(buf[2 * k - 1] * 2.0, buf[2 * k] * 2.0);
        if (n % 2 == 0 && n >= 2) {
            spectrum[k] = pf::cmplx<dlanes_t>(buf[n - 1], zero);  // Nyquist bin counted once
            ++k;
        }
        for (; k < n; ++k) spectrum[k] = pf::cmplx<dlanes_t>(zero, zero);
        cplan.exec(spectrum.data(), scale, false);
        // |analytic signal|, all lanes at once, then one row per lane.
        for (std::size_t j = 0; j < n; ++j) {
            const dlanes_t re = spectrum[j].r, im = spectrum[j].i;
            const dlanes_t m2 = re * re + im * im;
            for (std::size_t l = 0; l < dlanes; ++l) mag[j * dlanes + l] = lane_of(m2, l);
        }
        double* __restrict m = mag.data();
        for (std::size_t i = 0; i < n * dlanes; ++i) m[i] = std::sqrt(m[i]);
        float* outp[dlanes];
        for (std::size_t l = 0; l < dlanes; ++l) outp[l] = l < used ? y0 + (r0 + l) * n : discard.data();
        deinterleave_rows(m, outp, n);
    }
}

// ---------------------------------------------------------------------------
// Frame spectra of int8 rows: every frame (int8 samples times the window, in
// float32) gets the real FFT pocketfft's r2c gives it, frames of consecutive
// rows sharing the vector lanes (each lane computes exactly what a lone
// transform computes).
#if SONIVEX_FFT_FLANES == 1
using flanes_t = float;
constexpr std::size_t flanes = 1;
#else
constexpr std::size_t flanes = SONIVEX_FFT_FLANES;
using flanes_t = float __attribute__((vector_size(flanes * sizeof(float))));
#endif

// Spectrum of a halfcomplex result t (length len) in r2c's layout.
template <class Get>
inline void halfcomplex_to_spectrum(std::size_t len, std::complex<float>* out, Get&& t) {
    out[0] = std::complex<float>(t(0), 0.0f);
    std::size_t i = 1, ii = 1;
    for (; i + 1 < len; i += 2, ++ii) out[ii] = std::complex<float>(t(i), t(i + 1));
    if (i < len) out[ii] = std::complex<float>(t(i), 0.0f);
}

void frame_spectra(const std::int8_t* x, std::size_t row_stride, std::size_t rows,
                   std::size_t nperseg, std::size_t step, std::size_t n_frames,
                   const float* window, std::complex<float>* out) {
    const pf::pocketfft_r<float> plan(nperseg);
    const std::size_t n_freqs = nperseg / 2 + 1;
    const std::size_t total = rows * n_frames;
    const auto frame_start = [&](std::size_t f) {
        return x + (f / n_frames) * row_stride + (f % n_frames) * step;
    };
    std::size_t f = 0;
#if SONIVEX_FFT_FLANES > 1
    pf::arr<flanes_t> vbuf(nperseg);
    for (; f + flanes <= total; f += flanes) {
        float* bd = reinterpret_cast<float*>(vbuf.data());
        for (std::size_t l = 0; l < flanes; ++l) {
            const std::int8_t* seg = frame_start(f + l);
            for (std::size_t k = 0; k < nperseg; ++k)
                bd[k * flanes + l] = static_cast<float>(seg[k]) * window[k];
        }
        plan.exec(vbuf.data(), 1.0f, true);
        for (std::size_t l = 0; l < flanes; ++l)
            halfcomplex_to_spectrum(nperseg, out + (f + l) * n_freqs,
                                    [&](std::size_t i) { return bd[i * flanes + l]; });
    }
#endif
    pf::arr<float> sbuf(nperseg);
    for (; f < total; ++f) {
        const std::int8_t* seg = frame_start(f);
        for (std::size_t k = 0; k < nperseg; ++k) sbuf[k] = static_cast<float>(seg[k]) * window[k];
        plan.exec(sbuf.data(), 1.0f, true);
        halfcomplex_to_spectrum(nperseg, out + f * n_freqs, [&](std::size_t i) { return sbuf[i]; });
    }
}

// The C-scan gate kernels, in this namespace like every kernel above.
#include "gate_kernels.inl"

}  // namespace

extern const kernel_table table;
const kernel_table table = {
    SONIVEX_STRING(SONIVEX_SIMD_TARGET),
    normalize_rows,
    detrend_rows,
    kurt_rows,
    moving_average_rows,
    savgol_interior,
    iir_rows,
    decimate_rows,
    small_median_row,
    envelope_rows,
    frame_spectra,
    gate_rows,
    dft_magnitudes,
};

}  // namespace sonivex::simd::SONIVEX_SIMD_TARGET
