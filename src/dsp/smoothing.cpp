// Smoothing and conditioning primitives.
#include "sonivex/dsp/smoothing.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "kernels.hpp"
#include "simd/row_kernels.hpp"

namespace sonivex {

namespace {

// ---------------------------------------------------------------------------
// Pivoting elimination, split into a factorisation of the matrix (done once)
// and its replay on a right-hand side (done per row). Replaying the recorded
// swaps and multipliers performs exactly the operations the full elimination
// would perform on the right-hand side.
struct elimination {
    std::size_t m = 0;
    std::vector<double> u;  // reduced (upper triangular) matrix, row-major
    std::vector<std::size_t> swap;  // pivot row chosen at step k
    std::vector<double> factor;  // factor[i * m + k]: multiplier of row k for row i
    bool usable = true;  // no zero or non-finite pivot, finite entries

    // check_pivot: throw "solve_linear: singular system" on a zero (or non-finite) pivot;
    // otherwise such a pivot only marks the elimination unusable.
    elimination(std::vector<double> a, std::size_t size, bool check_pivot)
        : m(size), u(std::move(a)), swap(size), factor(size * size, 0.0) {
        for (double v : u)
            if (!std::isfinite(v)) usable = false;
        for (std::size_t k = 0; k < m; ++k) {
            std::size_t p = k;
            double best = std::fabs(u[k * m + k]);
            for (std::size_t i = k + 1; i < m; ++i) {
                const double v = std::fabs(u[i * m + k]);
                if (v > best) {
                    best = v;
                    p = i;
                }
            }
            swap[k] = p;
            if (p != k)
                for (std::size_t j = 0; j < m; ++j) std::swap(u[k * m + j], u[p * m + j]);
            const double pivot = u[k * m + k];
            // A zero pivot is singular; a non-finite one (entries that overflowed) is
            // treated the same way rather than spreading NaN through the result.
            if (pivot == 0.0 || !std::isfinite(pivot)) {
                if (check_pivot) throw std::runtime_error("solve_linear: singular system");
                usable = false;
            }
            for (std::size_t i = k + 1; i < m; ++i) {
                const double f = u[i * m + k] / pivot;
                factor[i * m + k] = f;
                if (f != 0.0)
                    for (std::size_t j = k; j < m; ++j) u[i * m + j] -= f * u[k * m + j];
            }
        }
    }

    // Solves in place: rhs becomes the solution.
    void solve(double* rhs) const {
        for (std::size_t k = 0; k < m; ++k) {
            if (swap[k] != k) std::swap(rhs[k], rhs[swap[k]]);
            for (std::size_t i = k + 1; i < m; ++i) {
                const double f = factor[i * m + k];
                if (f != 0.0) rhs[i] -= f * rhs[k];
            }
        }
        for (std::size_t i = m; i-- > 0;) {
            double v = rhs[i];
            for (std::size_t j = i + 1; j < m; ++j) v -= u[i * m + j] * rhs[j];
            rhs[i] = v / u[i * m + i];
        }
    }
};

// ---------------------------------------------------------------------------
// Median filter helpers: floats as monotonic int32 keys (every NaN mapped to the
// largest key, so NaNs sort last like NumPy's sort), which makes the sliding
// sorted window a matter of exact integer comparisons.
inline std::int32_t float_key(float v) {
    if (v != v) return std::numeric_limits<std::int32_t>::max();
    const std::int32_t b = std::bit_cast<std::int32_t>(v);
    return b < 0 ? (b ^ 0x7FFFFFFF) : b;
}

inline float key_float(std::int32_t k) { return std::bit_cast<float>(k < 0 ? (k ^ 0x7FFFFFFF) : k); }

inline std::size_t count_less(const std::int32_t* w, std::size_t k, std::int32_t v) {
    std::size_t c = 0;
    for (std::size_t i = 0; i < k; ++i) c += static_cast<std::size_t>(w[i] < v);
    return c;
}

// Mirror index: |i| inside the row, reflected about the end samples without
// repeating them, periodically (period 2(n - 1)) for kernels wider than one
// reflection covers. Agrees with the single reflection r(i) wherever that is in range.
std::size_t mirror_index(std::int64_t i, std::size_t n) {
    if (n == 1) return 0;
    const std::int64_t period = 2 * static_cast<std::int64_t>(n - 1);
    std::int64_t m = i % period;
    if (m < 0) m += period;
    if (m >= static_cast<std::int64_t>(n)) m = period - m;
    return static_cast<std::size_t>(m);
}

// Element of rank `rank` (from 0) of the multiset made of `copies` copies of
// the sorted `cycle` and the sorted window w[0..m): the smallest element with
// more than `rank` elements at or below it, searched in both sorted parts.
std::int32_t weighted_rank(const std::vector<std::int32_t>& cycle, std::uint64_t copies,
                           const std::int32_t* w, std::size_t m, std::uint64_t rank) {
    const auto at_or_below = [&](std::int32_t v) {
        const auto in_cycle =
            static_cast<std::uint64_t>(std::upper_bound(cycle.begin(), cycle.end(), v) - cycle.begin());
        const auto in_window = static_cast<std::uint64_t>(std::upper_bound(w, w + m, v) - w);
        return copies * in_cycle + in_window;
    };
    const auto below_rank = [&](std::int32_t v) { return at_or_below(v) <= rank; };
    const auto c = std::partition_point(cycle.begin(), cycle.end(), below_rank);
    const std::int32_t* x = std::partition_point(w, w + m, below_rank);
    if (c == cycle.end()) return *x;
    if (x == w + m) return *c;
    return std::min(*c, *x);
}

}  // namespace

std::vector<double> solve_linear(std::vector<double> a, std::vector<double> rhs, std::size_t m) {
    const elimination e(std::move(a), m, true);
    e.solve(rhs.data());
    return rhs;
}

// ---------------------------------------------------------------------------
matrix<float> savgol(matrix_view<float> data, std::uint64_t window_length, std::uint64_t polyorder) {
    require_nonempty_rows(data.cols);
    const std::size_t n = data.cols;
    if (n < window_length)
        throw std::invalid_argument(
            "If mode is 'interp', window_length must be less than or equal to the size of x.");
    if (polyorder >= window_length)
        throw std::invalid_argument("polyorder must be less than window_length.");
    const std::size_t w = window_length, p1 = polyorder + 1, h = w / 2;

    // Smoothing coefficients from the normal equations.
    std::vector<double> design(w * p1);
    for (std::size_t j = 0; j < w; ++j) {
        const double t = static_cast<double>(j) - static_cast<double>(h);
        double v = 1.0;
        for (std::size_t i = 0; i < p1; ++i) {
            design[j * p1 + i] = v;
            v *= t;
        }
    }
    std::vector<double> normal(p1 * p1, 0.0), rhs(p1);
    for (std::size_t a = 0; a < p1; ++a) {
        for (std::size_t b = 0; b <= a; ++b) {
            double s = 0.0;
            for (std::size_t j = 0; j < w; ++j) s += design[j * p1 + a] * design[j * p1 + b];
            normal[a * p1 + b] = s;
            normal[b * p1 + a] = s;
        }
        rhs[a] = design[h * p1 + a];
    }
    const std::vector<double> c = solve_linear(normal, rhs, p1);
    std::vector<double> coef(w);  // coef[k] = s[W - 1 - k], the weight of x[j - h + k]
    for (std::size_t m = 0; m < w; ++m) {
        double s = 0.0;
        for (std::size_t i = 0; i < p1; ++i) s += design[m * p1 + i] * c[i];
        coef[w - 1 - m] = s;
    }

    // Edge fits: powers tau^e (tau = 0 .. W-1, e = 0 .. 2P) and their normal matrix.
    const std::size_t ne = 2 * p1 - 1;
    std::vector<double> pw(w * ne);
    for (std::size_t t = 0; t < w; ++t) {
        double v = 1.0;
        for (std::size_t e = 0; e < ne; ++e) {
            pw[t * ne + e] = v;
            v *= static_cast<double>(t);
        }
    }
    std::vector<double> edge_normal(p1 * p1);
    for (std::size_t a = 0; a < p1; ++a)
        for (std::size_t b = 0; b < p1; ++b) {
            double s = 0.0;
            for (std::size_t t = 0; t < w; ++t) s += pw[t * ne + a + b];
            edge_normal[a * p1 + b] = s;
        }
    // Without the zero-pivot test; if the system is numerically singular (a zero
    // or non-finite pivot), the edges keep the main pass's values instead.
    const elimination edge(edge_normal, p1, false);

    const simd::kernel_table& kernels = simd::active();
    return detail::map_row_blocks(
        data, n, savgol_threshold, [&](const float* first, float* first_out, std::size_t count) {
            std::vector<double> x(n), y(n), r(p1);
            for (std::size_t row = 0; row < count; ++row) {
                const float* src = first + row * n;
                float* dst = first_out + row * n;
                // Main pass. Interior (every index in range): straight into the
                // result, with x converted to double on the way.
                const std::size_t lo = h, hi = n - w + h;  // inclusive interior range
                kernels.savgol_interior(src, x.data(), dst, n, coef.data(), w);
                // Outside the interior: terms with indices outside the row omitted.
                const auto edge_main = [&](std::size_t j) {
                    double s = 0.0;
                    for (std::size_t k = 0; k < w; ++k) {
                        const std::int64_t idx =
                            static_cast<std::int64_t>(j + k) - static_cast<std::int64_t>(h);
                        if (idx >= 0 && idx < static_cast<std::int64_t>(n))
                            s += coef[k] * x[static_cast<std::size_t>(idx)];
                    }
                    y[j] = s;
                };
                for (std::size_t j = 0; j < lo; ++j) edge_main(j);
                for (std::size_t j = hi + 1; j < n; ++j) edge_main(j);
                // An even window's right fit starts inside the interior; where it
                // keeps the main pass's value, that value comes back unchanged from
                // its float form.
                const std::size_t right = n - h;
                for (std::size_t j = std::max(right, lo); j <= hi; ++j)
                    y[j] = static_cast<double>(dst[j]);

                // Edge passes: left (window start 0) then right (window start n - W).
                const auto fit = [&](std::size_t w0, std::size_t from, std::size_t to) {
                    if (!edge.usable || from >= to) return;
                    bool finite = true;
                    for (std::size_t a = 0; a < p1; ++a) {
                        double s = 0.0;
                        for (std::size_t t = 0; t < w; ++t) s += pw[t * ne + a] * x[w0 + t];
                        r[a] = s;
                    }
                    for (std::size_t t = 0; t < w; ++t) finite = finite && std::isfinite(x[w0 + t]);
                    edge.solve(r.data());
                    for (std::size_t pos = from; pos < to; ++pos) {
                        const double tau = static_cast<double>(pos - w0);
                        double v = r[p1 - 1];
                        for (std::size_t i = p1 - 1; i-- > 0;) v = v * tau + r[i];
                        // A finite window never yields a non-finite edge value.
                        if (std::isfinite(v) || !finite) y[pos] = v;
                    }
                };
                fit(0, 0, h);
                fit(n - w, right, n);

                for (std::size_t j = 0; j < lo; ++j) dst[j] = static_cast<float>(y[j]);
                for (std::size_t j = std::min(hi + 1, right); j < n; ++j)
                    dst[j] = static_cast<float>(y[j]);
            }
        });
}

// ---------------------------------------------------------------------------
matrix<float> medfilt(matrix_view<float> data, std::uint64_t kernel_size) {
    if (kernel_size % 2 == 0) throw std::invalid_argument("kernel_size must be odd");
    require_nonempty_rows(data.cols);
    const std::size_t n = data.cols;
    if (kernel_size == 1) return matrix<float>::copy_of(data);
    const std::uint64_t k = kernel_size, h = k / 2;
    // The mirrored row repeats with period P = 2(n - 1) (1 for a single
    // sample). A window of K = q P + m samples holds q whole periods (each
    // sample of the row a fixed number of times) and m more: only those m
    // slide, the periods are one sorted copy counted q times. So the work and
    // memory follow the row length, however wide the kernel.
    const std::size_t period = n == 1 ? 1 : 2 * (n - 1);
    const std::uint64_t q = k / period;
    const std::size_t m = static_cast<std::size_t>(k % period);
    const std::size_t ext_len = m == 0 ? 0 : n + m - 1;
    // Source index of every extended position, the same for all rows.
    std::vector<std::size_t> source(ext_len);
    for (std::size_t i = 0; i < ext_len; ++i)
        source[i] = mirror_index(static_cast<std::int64_t>(i) - static_cast<std::int64_t>(h), n);

    const simd::kernel_table& kernels = simd::active();
    return detail::map_row_blocks(
        data, n, rows_threshold, [&](const float* first, float* first_out, std::size_t count) {
            std::vector<std::int32_t> keys(n), ext(ext_len), win(m), cycle(q == 0 ? 0 : period);
            for (std::size_t row = 0; row < count; ++row) {
                const float* src = first + row * n;
                float* dst = first_out + row * n;
                for (std::size_t j = 0; j < n; ++j) keys[j] = float_key(src[j]);
                for (std::size_t i = 0; i < ext_len; ++i) ext[i] = keys[source[i]];
                if (q == 0 && k <= simd::small_median_max) {
                    kernels.small_median_row(ext.data(), dst, n, k);
                    continue;
                }
                std::copy(ext.begin(), ext.begin() + static_cast<std::ptrdiff_t>(m), win.begin());
                std::sort(win.begin(), win.end());
                if (q != 0) {
                    for (std::size_t i = 0; i < period; ++i)
                        cycle[i] = keys[mirror_index(static_cast<std::int64_t>(i), n)];
                    std::sort(cycle.begin(), cycle.end());
                }
                std::int32_t* wp = win.data();
                // Rank h of the window: the sliding part alone, or merged with the
                // q periods.
                const auto median = [&]() { return q == 0 ? wp[h] : weighted_rank(cycle, q, wp, m, h); };
                dst[0] = key_float(median());
                for (std::size_t j = 1; j < n; ++j) {
                    // Slide: remove ext[j - 1], insert ext[j + m - 1], keep sorted.
                    const std::int32_t old = ext[j - 1], nw = ext[j + m - 1];
                    if (nw != old) {
                        const std::size_t io = count_less(wp, m, old);
                        const std::size_t p = count_less(wp, m, nw);
                        // Shift the elements between the two positions by one (short
                        // runs: a plain loop beats a memmove call).
                        if (nw > old) {
                            for (std::size_t i = io; i + 1 < p; ++i) wp[i] = wp[i + 1];
                            wp[p - 1] = nw;
                        } else {
                            for (std::size_t i = io; i > p; --i) wp[i] = wp[i - 1];
                            wp[p] = nw;
                        }
                    }
                    dst[j] = key_float(median());
                }
            }
        });
}

// ---------------------------------------------------------------------------
matrix<float> moving_average(matrix_view<float> data, std::uint64_t window) {
    // An empty window has no average (it would return zeros).
    if (window < 1) throw std::invalid_argument("moving_average: window must be at least 1");
    const std::size_t n = data.cols;
    if (n < window) return matrix<float>::copy_of(data);
    const std::size_t w = window;
    const simd::kernel_table& kernels = simd::active();
    return detail::map_row_blocks(data, n, rows_threshold,
                                  [&](const float* src, float* dst, std::size_t count) {
                                      std::vector<double> padded(n + w - 1);
                                      kernels.moving_average_rows(src, dst, count, n, w, padded.data());
                                  });
}

// ---------------------------------------------------------------------------
matrix<float> detrend(matrix_view<float> data) {
    const std::size_t n = data.cols;
    double tsum = 0.0;
    for (std::size_t i = 0; i < n; ++i) tsum += static_cast<double>(i);
    const double tbar = n == 0 ? 0.0 : tsum / static_cast<double>(n);
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double c = static_cast<double>(i) - tbar;
        s += c * c;
    }
    if (s == 0.0) return matrix<float>::copy_of(data);
    const double inv_n = 1.0 / static_cast<double>(n), inv_s = 1.0 / s;
    // Sample times and their offsets from the mean time, shared by every row.
    std::vector<double> t(n), c(n);
    for (std::size_t i = 0; i < n; ++i) {
        t[i] = static_cast<double>(i);
        c[i] = t[i] - tbar;
    }
    const simd::kernel_table& kernels = simd::active();
    return detail::map_row_blocks(
        data, n, rows_threshold, [&](const float* src, float* dst, std::size_t count) {
            kernels.detrend_rows(src, dst, count, n, t.data(), c.data(), tbar, inv_n, inv_s);
        });
}

// ---------------------------------------------------------------------------
normalize_mode parse_normalize_mode(std::string_view mode) {
    if (mode == "max") return normalize_mode::max;
    if (mode == "zscore") return normalize_mode::zscore;
    if (mode == "minmax") return normalize_mode::minmax;
    throw std::invalid_argument("Unknown normalization mode: " + std::string(mode));
}

matrix<float> normalize(matrix_view<float> data, std::string_view mode) {
    return normalize(data, parse_normalize_mode(mode));
}

matrix<float> normalize(matrix_view<float> data, normalize_mode mode) {
    const std::size_t n = data.cols;
    if (n == 0) return matrix<float>::uninitialized(data.rows, 0);
    const int code = mode == normalize_mode::max ? 0 : mode == normalize_mode::zscore ? 1 : 2;
    const simd::kernel_table& kernels = simd::active();
    return detail::map_row_blocks(data, n, rows_threshold,
                                  [&](const float* src, float* dst, std::size_t count) {
                                      kernels.normalize_rows(src, dst, count, n, code);
                                  });
}

// ---------------------------------------------------------------------------
matrix<float> gate(matrix_view<float> data, std::uint64_t start, std::uint64_t end) {
    const std::uint64_t n = data.cols;
    const std::uint64_t e = end != 0 ? end : n;
    if (n < std::max(e, start) || start >= e)
        throw std::invalid_argument("Invalid gate range [" + std::to_string(start) + ":" +
                                    std::to_string(e) + "] for signal length " + std::to_string(n) +
                                    ".");
    const std::size_t width = e - start;
    // A plain copy of whole column ranges, rows spread over the threads.
    return detail::map_row_blocks(
        data, width, rows_threshold, [&](const float* src, float* dst, std::size_t count) {
            for (std::size_t row = 0; row < count; ++row)
                std::memcpy(dst + row * width, src + row * n + start, width * sizeof(float));
        });
}

}  // namespace sonivex
