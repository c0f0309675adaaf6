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
#include "sonivex/parallel.hpp"

namespace sonivex {

using detail::lane_sum;

namespace {

// ---------------------------------------------------------------------------
// Pivoting elimination, split into a factorisation of the matrix (done once)
// and its replay on a right-hand side (done per row). Replaying the recorded
// swaps and multipliers performs exactly the operations the full elimination
// would perform on the right-hand side.
struct elimination {
    std::size_t m = 0;
    std::vector<double> u;          // reduced (upper triangular) matrix, row-major
    std::vector<std::size_t> swap;  // pivot row chosen at step k
    std::vector<double> factor;     // factor[i * m + k]: multiplier of row k for row i
    bool usable = true;             // no zero or non-finite pivot, finite entries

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

inline float key_float(std::int32_t k) {
    return std::bit_cast<float>(k < 0 ? (k ^ 0x7FFFFFFF) : k);
}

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
        const auto in_cycle = static_cast<std::uint64_t>(
            std::upper_bound(cycle.begin(), cycle.end(), v) - cycle.begin());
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
array2d<float> savgol(const array2d<float>& data, std::uint64_t window_length,
                      std::uint64_t polyorder) {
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

    array2d<float> out(data.rows, n);
    parallel_row_blocks(data.rows, savgol_threshold, [&](std::size_t begin, std::size_t end) {
        std::vector<double> x(n), y(n), r(p1);
        for (std::size_t row = begin; row < end; ++row) {
            const float* src = data.row(row);
            for (std::size_t j = 0; j < n; ++j) x[j] = static_cast<double>(src[j]);
            // Main pass. Interior: every index in range (register-blocked, same
            // summation order per output as the plain formula).
            const std::size_t lo = h, hi = n - w + h;  // inclusive interior range
            double* __restrict yy = y.data();
            const double* __restrict xx = x.data();
            detail::correlate(xx, coef.data(), w, yy + lo, hi - lo + 1);  // x[j - h + k], j >= lo = h
            // Outside the interior: terms with indices outside the row omitted.
            const auto edge_main = [&](std::size_t j) {
                double s = 0.0;
                for (std::size_t k = 0; k < w; ++k) {
                    const std::int64_t idx = static_cast<std::int64_t>(j + k) - static_cast<std::int64_t>(h);
                    if (idx >= 0 && idx < static_cast<std::int64_t>(n)) s += coef[k] * x[static_cast<std::size_t>(idx)];
                }
                y[j] = s;
            };
            for (std::size_t j = 0; j < lo; ++j) edge_main(j);
            for (std::size_t j = hi + 1; j < n; ++j) edge_main(j);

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
            fit(n - w, n - h, n);

            float* dst = out.row(row);
            for (std::size_t j = 0; j < n; ++j) dst[j] = static_cast<float>(y[j]);
        }
    });
    return out;
}

// ---------------------------------------------------------------------------
array2d<float> medfilt(const array2d<float>& data, std::uint64_t kernel_size) {
    if (kernel_size % 2 == 0) throw std::invalid_argument("kernel_size must be odd");
    require_nonempty_rows(data.cols);
    const std::size_t n = data.cols;
    array2d<float> out(data.rows, n);
    if (kernel_size == 1) {
        if (out.size() != 0) std::memcpy(out.mutable_base(), data.base(), out.size() * sizeof(float));
        return out;
    }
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

    parallel_row_blocks(data.rows, rows_threshold, [&](std::size_t begin, std::size_t end) {
        std::vector<std::int32_t> keys(n), ext(ext_len), win(m), cycle(q == 0 ? 0 : period);
        for (std::size_t row = begin; row < end; ++row) {
            const float* src = data.row(row);
            for (std::size_t j = 0; j < n; ++j) keys[j] = float_key(src[j]);
            for (std::size_t i = 0; i < ext_len; ++i) ext[i] = keys[source[i]];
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
            const auto median = [&]() {
                return q == 0 ? wp[h] : weighted_rank(cycle, q, wp, m, h);
            };
            float* dst = out.row(row);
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
    return out;
}

// ---------------------------------------------------------------------------
array2d<float> moving_average(const array2d<float>& data, std::uint64_t window) {
    // An empty window has no average (it would return zeros).
    if (window < 1) throw std::invalid_argument("moving_average: window must be at least 1");
    const std::size_t n = data.cols;
    array2d<float> out(data.rows, n);
    if (n < window) {
        if (out.size() != 0) std::memcpy(out.mutable_base(), data.base(), out.size() * sizeof(float));
        return out;
    }
    const std::size_t w = window, o = (w - 1) / 2;
    const std::vector<double> weights(w, 1.0 / static_cast<double>(w));
    parallel_row_blocks(data.rows, rows_threshold, [&](std::size_t begin, std::size_t end) {
        std::vector<double> xp(n + w - 1, 0.0), acc(n);
        for (std::size_t row = begin; row < end; ++row) {
            const float* src = data.row(row);
            double* __restrict xs = xp.data() + o;  // o zeros before, w - 1 - o after
            for (std::size_t j = 0; j < n; ++j) xs[j] = static_cast<double>(src[j]);
            double* a = acc.data();
            detail::correlate(xp.data(), weights.data(), w, a, n);  // sum of x[u] * (1/w), u ascending
            float* dst = out.row(row);
            for (std::size_t m = 0; m < n; ++m) dst[m] = static_cast<float>(a[m]);
        }
    });
    return out;
}

// ---------------------------------------------------------------------------
array2d<float> detrend(const array2d<float>& data) {
    const std::size_t n = data.cols;
    array2d<float> out(data.rows, n);
    double tsum = 0.0;
    for (std::size_t i = 0; i < n; ++i) tsum += static_cast<double>(i);
    const double tbar = n == 0 ? 0.0 : tsum / static_cast<double>(n);
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double c = static_cast<double>(i) - tbar;
        s += c * c;
    }
    if (s == 0.0) {
        if (out.size() != 0) std::memcpy(out.mutable_base(), data.base(), out.size() * sizeof(float));
        return out;
    }
    const double inv_n = 1.0 / static_cast<double>(n), inv_s = 1.0 / s;
    parallel_rows(data.rows, rows_threshold, [&](std::size_t row) {
        const float* x = data.row(row);
        const double mean = inv_n * lane_sum(n, [&](std::size_t i) { return static_cast<double>(x[i]); });
        const double slope = inv_s * lane_sum(n, [&](std::size_t i) {
            return (static_cast<double>(i) - tbar) * (static_cast<double>(x[i]) - mean);
        });
        const double shift = tbar * slope - mean;
        float* y = out.row(row);
        for (std::size_t i = 0; i < n; ++i)
            y[i] = static_cast<float>(static_cast<double>(x[i]) + shift - slope * static_cast<double>(i));
    });
    return out;
}

// ---------------------------------------------------------------------------
normalize_mode parse_normalize_mode(std::string_view mode) {
    if (mode == "max") return normalize_mode::max;
    if (mode == "zscore") return normalize_mode::zscore;
    if (mode == "minmax") return normalize_mode::minmax;
    throw std::invalid_argument("Unknown normalization mode: " + std::string(mode));
}

array2d<float> normalize(const array2d<float>& data, std::string_view mode) {
    return normalize(data, parse_normalize_mode(mode));
}

array2d<float> normalize(const array2d<float>& data, normalize_mode mode) {
    const std::size_t n = data.cols;
    array2d<float> out(data.rows, n);
    if (n == 0) return out;
    const double inv_n = 1.0 / static_cast<double>(n);
    parallel_rows(data.rows, rows_threshold, [&](std::size_t row) {
        const float* x = data.row(row);
        float* y = out.row(row);
        constexpr std::size_t L = 8;
        switch (mode) {
            case normalize_mode::max: {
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
                break;
            }
            case normalize_mode::zscore: {
                const double mean = lane_sum(n, [&](std::size_t i) { return static_cast<double>(x[i]); }) * inv_n;
                const double var = lane_sum(n, [&](std::size_t i) {
                    const double d = static_cast<double>(x[i]) - mean;
                    return d * d;
                }) * inv_n;
                const double inv_d = 1.0 / (var == 0.0 ? 1.0 : std::sqrt(var));
                for (std::size_t j = 0; j < n; ++j)
                    y[j] = static_cast<float>((static_cast<double>(x[j]) - mean) * inv_d);
                break;
            }
            case normalize_mode::minmax: {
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
                break;
            }
        }
    });
    return out;
}

// ---------------------------------------------------------------------------
array2d<float> gate(const array2d<float>& data, std::uint64_t start, std::uint64_t end) {
    const std::uint64_t n = data.cols;
    const std::uint64_t e = end != 0 ? end : n;
    if (n < std::max(e, start) || start >= e)
        throw std::invalid_argument("Invalid gate range [" + std::to_string(start) + ":" +
                                    std::to_string(e) + "] for signal length " +
                                    std::to_string(n) + ".");
    const std::size_t width = e - start;
    // A plain copy of whole column ranges: appending the rows fills the buffer
    // once, without first zeroing it.
    array2d<float> out;
    out.rows = data.rows;
    out.cols = width;
    if (data.rows > 0) out.data.reserve(checked_product(data.rows, width, array2d_overflow_message));
    for (std::size_t row = 0; row < data.rows; ++row)
        out.data.insert(out.data.end(), data.row(row) + start, data.row(row) + e);
    return out;
}

}  // namespace sonivex
