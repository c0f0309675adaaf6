// IIR filter design and zero-phase filtering.
#include "sonivex/dsp/iir.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <stdexcept>

#include "kernels.hpp"
#include "simd/row_kernels.hpp"

namespace sonivex {

namespace {

// Designs digital IIR filters from analog prototypes and runs them over signals. The Butterworth
// path turns cutoffs into poles and zeros, multiplies them out into one b/a pair, and filters rows
// causally through the active SIMD kernel. The Chebyshev path splits its poles into second-order
// sections, which run forwards and then backwards so that the phase shifts cancel, before every
// q-th sample is kept. Both paths share the bilinear map, the gain normalisation and the root
// expansion. Bad cutoffs and inputs too short to pad are rejected by exception before filtering
// begins.
constexpr double pi = std::numbers::pi;

// Bilinear transform of an analog pole with constant k: z = (k + p) / (k - p).
cdouble bilinear(cdouble p, double k) { return (k + p) / (k - p); }

// |prod (w - pole) / prod (w - zero)|.
double gain_at(cdouble w, const std::vector<cdouble>& poles, const std::vector<cdouble>& zeros) {
    // The transfer function is the product over zeros divided by the product over poles, so this
    // inverse ratio is the factor that brings its magnitude to 1 at w.
    cdouble d(1.0, 0.0), nz(1.0, 0.0);
    for (const cdouble& p : poles) d *= (w - p);
    for (const cdouble& z : zeros) nz *= (w - z);
    return std::abs(d / nz);
}

// b = g * poly(zeros), a = poly(poles), both divided by a[0].
transfer_function make_tf(double g, const std::vector<cdouble>& zeros,
                          const std::vector<cdouble>& poles) {
    transfer_function tf;
    tf.b = poly_from_roots(zeros);
    for (double& v : tf.b) v *= g;
    tf.a = poly_from_roots(poles);
    // Copied first, because the second loop overwrites a[0] with 1 while it divides.
    const double a0 = tf.a[0];
    for (double& v : tf.b) v /= a0;
    for (double& v : tf.a) v /= a0;
    return tf;
}

// Analog Butterworth prototype of order 3: e^{j(pi/2 + (2k+1) pi/6)}, k = 0, 1, 2.
std::vector<cdouble> butter3_prototype() {
    std::vector<cdouble> p;
    for (int k = 0; k < 3; ++k) {
        // The angles are 120, 180 and 240 degrees: a conjugate pair and the real pole -1, all in
        // the left half-plane, which the bilinear map sends inside the unit circle.
        const double theta = pi / 2.0 + (2.0 * k + 1.0) * pi / 6.0;
        p.emplace_back(std::cos(theta), std::sin(theta));
    }
    return p;
}

// M is the filter order and must match the design: the kernel is given bare pointers and takes M +
// 1 coefficients from both b and a.
template <std::size_t M>
matrix<float> apply_tf(const transfer_function& tf, matrix_view<float> signals) {
    const simd::kernel_table& kernels = simd::active();
    return detail::map_row_blocks(
        signals, signals.cols, rows_threshold, [&](const float* src, float* dst, std::size_t count) {
            kernels.iir_rows(tf.b.data(), tf.a.data(), M, src, dst, count, signals.cols);
        });
}

}  // namespace

// Multiplies in one factor (x - r) at a time and returns real coefficients, highest power first.
// Roots {1, 2} take c from [1] to [-1, 1] to [2, -3, 1], returned as {1, -3, 2}. No roots give
// {1}.
std::vector<double> poly_from_roots(const std::vector<cdouble>& roots) {
    std::vector<cdouble> c{cdouble(1.0, 0.0)};  // ascending powers
    for (const cdouble& r : roots) {
        std::vector<cdouble> next(c.size() + 1, cdouble(0.0, 0.0));
        for (std::size_t i = 0; i < c.size(); ++i) {
            next[i + 1] += c[i];
            next[i] -= r * c[i];
        }
        c = std::move(next);
    }
    std::vector<double> out(c.size());
    // Dropping the imaginary part loses nothing but rounding as long as complex roots come in
    // conjugate pairs, so callers must pass both members of a pair.
    for (std::size_t i = 0; i < c.size(); ++i) out[i] = c[c.size() - 1 - i].real();
    return out;
}

transfer_function butter_lowpass_design(double cutoff, double fs) {
    // A NaN or infinite cutoff or rate would design a filter of NaN
    // coefficients and return NaN samples as a result.
    if (!std::isfinite(cutoff) || !std::isfinite(fs))
        throw std::invalid_argument("butter_lowpass: cutoff and fs must be finite");
    if (cutoff <= 0.0 || cutoff >= 0.5 * fs)
        throw std::invalid_argument("butter_lowpass: cutoff must be in (0, fs/2)");
    const double k = 2.0 * fs;
    // The bilinear map compresses frequency, so the cutoff is prewarped with tan to land exactly
    // where requested. At cutoff = fs/4 the tangent is 1, omega equals k, and the real pole -omega
    // maps to z = 0.
    const double omega = 2.0 * fs * std::tan(pi * cutoff / fs);
    std::vector<cdouble> poles;
    for (const cdouble& p : butter3_prototype()) poles.push_back(bilinear(p * omega, k));
    // The analog prototype has its three zeros at infinity, and the bilinear map takes infinity to
    // z = -1, the Nyquist frequency.
    const std::vector<cdouble> zeros(3, cdouble(-1.0, 0.0));
    // z = 1 is DC, so the passband gain is normalised to 1 there.
    const double g = gain_at(cdouble(1.0, 0.0), poles, zeros);
    return make_tf(g, zeros, poles);
}

transfer_function butter_bandpass_design(double lo, double hi, double fs) {
    // Must precede the range test, whose comparisons are all false for NaN and would let it
    // through.
    if (!std::isfinite(lo) || !std::isfinite(hi) || !std::isfinite(fs))
        throw std::invalid_argument("butter_bandpass: cutoff_low, cutoff_high and fs must be finite");
    if (lo <= 0.0 || lo >= hi || hi >= 0.5 * fs)
        throw std::invalid_argument("butter_bandpass: cutoffs must satisfy 0 < lo < hi < fs/2");
    const double k = 2.0 * fs;
    const double t_lo = std::tan(pi * lo / fs);
    const double t_hi = std::tan(pi * hi / fs);
    // Squared centre frequency, the product of the two prewarped edges; the centre is thus their
    // geometric mean, not their midpoint.
    const double w2 = (k * t_lo) * (k * t_hi);
    const double bw = k * t_hi - k * t_lo;
    std::vector<cdouble> poles;
    for (const cdouble& p : butter3_prototype()) {
        const cdouble bp = bw * p;
        // Substituting s -> (s^2 + w2) / (bw * s) turns each prototype pole p into the two roots
        // of s^2 - bw * p * s + w2 = 0. Three poles become six, hence order 6. The square root is
        // complex, so a negative discriminant is fine.
        const cdouble s = std::sqrt(bp * bp - 4.0 * w2);
        poles.push_back((bp + s) / 2.0);
        poles.push_back((bp - s) / 2.0);
    }
    for (cdouble& p : poles) p = bilinear(p, k);
    // Three analog zeros at s = 0 map to z = 1 and three at infinity map to z = -1, which blocks
    // both DC and Nyquist.
    std::vector<cdouble> zeros(3, cdouble(1.0, 0.0));
    zeros.insert(zeros.end(), 3, cdouble(-1.0, 0.0));
    // Undoes the prewarping to find the digital centre angle, 2 * theta, where the gain is set to
    // 1. For edges fs/8 and 3fs/8 the tangents multiply to 1, so theta is pi/4 and the centre is
    // fs/4.
    const double theta = std::atan2(std::sqrt(w2), k);
    const cdouble w(std::cos(2.0 * theta), std::sin(2.0 * theta));
    const double g = gain_at(w, poles, zeros);
    return make_tf(g, zeros, poles);
}

// Transposed direct form II in double, starting from zero state. The shorter coefficient list is
// read as zero-padded. a[0] is never read, so it must already be 1, as make_tf leaves it.
void filter_tf(const transfer_function& tf, const double* x, double* y, std::size_t n) {
    const std::size_t m = std::max(tf.b.size(), tf.a.size()) - 1;
    const auto coef = [](const std::vector<double>& v, std::size_t i) {
        return i < v.size() ? v[i] : 0.0;
    };
    std::vector<double> z(m, 0.0);
    for (std::size_t j = 0; j < n; ++j) {
        const double xj = x[j];
        if (m == 0) {
            y[j] = coef(tf.b, 0) * xj;
            continue;
        }
        const double yj = coef(tf.b, 0) * xj + z[0];
        // Ascending order matters: z[i] needs the previous sample's z[i + 1], which is overwritten
        // one step later.
        for (std::size_t i = 0; i + 1 < m; ++i)
            z[i] = coef(tf.b, i + 1) * xj + z[i + 1] - coef(tf.a, i + 1) * yj;
        z[m - 1] = coef(tf.b, m) * xj - coef(tf.a, m) * yj;
        y[j] = yj;
    }
}

matrix<float> butter_lowpass(matrix_view<float> signals, double cutoff, double fs) {
    require_nonempty_rows(signals.cols);
    const transfer_function tf = butter_lowpass_design(cutoff, fs);
    return apply_tf<3>(tf, signals);
}

matrix<float> butter_bandpass(matrix_view<float> signals, double cutoff_low, double cutoff_high,
                              double fs) {
    require_nonempty_rows(signals.cols);
    const transfer_function tf = butter_bandpass_design(cutoff_low, cutoff_high, fs);
    return apply_tf<6>(tf, signals);
}

// wn is the cutoff as a fraction of the Nyquist frequency. Section layout is b0, b1, b2, a0, a1,
// a2.
std::vector<sos_section> cheby1_sos(int order, double wn) {
    // Written as a negated conjunction so that a NaN wn is rejected too.
    if (order < 1 || !(0.0 < wn && wn < 1.0))
        throw std::invalid_argument("cheby1_sos: invalid order or wn");
    const double ripple_db = 0.05;
    const double eps = std::sqrt(std::pow(10.0, ripple_db / 10.0) - 1.0);
    const double mu = std::asinh(1.0 / eps) / order;
    // Same prewarping as the Butterworth designs with a sample rate of 2, where Nyquist is 1 and
    // the bilinear constant 2 * fs is 4.
    const double omega = 4.0 * std::tan(wn * pi / 2.0);
    std::vector<cdouble> poles;
    for (int j = 0; j < order; ++j) {
        const double theta = (2.0 * j + 1.0) * pi / (2.0 * order);
        const cdouble p(-std::sinh(mu) * std::sin(theta), std::cosh(mu) * std::cos(theta));
        poles.push_back(bilinear(p * omega, 4.0));
    }
    const std::vector<cdouble> zeros(static_cast<std::size_t>(order), cdouble(-1.0, 0.0));
    double g = gain_at(cdouble(1.0, 0.0), poles, zeros);
    // An even-order type I filter has its ripple minimum at DC.
    if (order % 2 == 0) g *= std::pow(10.0, -ripple_db / 20.0);

    std::vector<std::size_t> idx(poles.size());
    std::iota(idx.begin(), idx.end(), std::size_t{0});
    // Conjugates share the same |imag|, so sorting puts them side by side for pairing, and the
    // real pole of an odd order, with |imag| near 0, comes first.
    std::stable_sort(idx.begin(), idx.end(), [&](std::size_t l, std::size_t r) {
        return std::abs(poles[l].imag()) < std::abs(poles[r].imag());
    });
    std::vector<sos_section> sos;
    std::size_t pos = 0;
    if (order % 2 == 1) {
        // Odd orders (unused by the system): the real pole gets a first-order section.
        const std::vector<double> a = poly_from_roots({poles[idx[0]]});
        sos.push_back({1.0, 1.0, 0.0, a[0], a[1], 0.0});
        pos = 1;
    }
    for (; pos + 1 < idx.size(); pos += 2) {
        const std::vector<double> a = poly_from_roots({poles[idx[pos]], poles[idx[pos + 1]]});
        // Each section takes two of the zeros at z = -1: (1 + z^-1)^2 gives 1, 2, 1.
        sos.push_back({1.0, 2.0, 1.0, a[0], a[1], a[2]});
    }
    // The sections multiply together, so the whole gain goes into the numerator of the first one;
    // order >= 1 guarantees that it exists.
    for (std::size_t i = 0; i < 3; ++i) sos[0][i] *= g;
    return sos;
}

// Filters x in place, each section reading the previous one's output. state needs one entry per
// section and is left at its final values, so a later call can continue the same signal.
void filter_sections(const std::vector<sos_section>& sos, double* x, std::size_t n,
                     std::vector<sos_state>& state) {
    for (std::size_t s = 0; s < sos.size(); ++s) {
        const sos_section& c = sos[s];
        const double a0 = c[3];
        const double b0 = c[0] / a0, b1 = c[1] / a0, b2 = c[2] / a0;
        const double a1 = c[4] / a0, a2 = c[5] / a0;
        double z0 = state[s][0], z1 = state[s][1];
        for (std::size_t j = 0; j < n; ++j) {
            const double xj = x[j];
            const double y = xj * b0 + z0;
            z0 = xj * b1 + z1 - y * a1;
            z1 = xj * b2 - y * a2;
            x[j] = y;
        }
        state[s] = {z0, z1};
    }
}

// Computes the state each section settles into for a constant input of 1, so that filtering can
// start without a step transient. For b = 1, 2, 1 and a = 1, 0, 0 it gives z0 = 3 and z1 = 1, and
// the first output is already the settled 1 + 3 = 4.
std::vector<sos_state> sections_initial_state(const std::vector<sos_section>& sos) {
    std::vector<sos_state> zi;
    zi.reserve(sos.size());
    double scale = 1.0;
    for (const sos_section& c : sos) {
        const double a0 = c[3];
        const double b0 = c[0] / a0, b1 = c[1] / a0, b2 = c[2] / a0;
        const double a1 = c[4] / a0, a2 = c[5] / a0;
        const double z0 = (b1 - a1 * b0 + b2 - a2 * b0) / (1.0 + a1 + a2);
        const double z1 = b2 - a2 * b0 - a2 * z0;
        zi.push_back({scale * z0, scale * z1});
        // A later section sees the constant multiplied by the DC gains of those before it, so its
        // state grows by the same factor.
        scale = scale * (b0 + b1 + b2) / (1.0 + a1 + a2);
    }
    return zi;
}

std::vector<double> filter_sections_zero_phase(const std::vector<sos_section>& sos, const double* x,
                                               std::size_t n) {
    const std::size_t p = zero_phase_padlen(sos.size());
    // The padding reads up to x[p] at the front and down to x[n - 1 - p] at the back, so n must
    // exceed p. This also rejects empty input.
    if (p >= n) throw std::invalid_argument("decimate: input too short");
    std::vector<double> ext(n + 2 * p);
    // Odd reflection about the end samples keeps value and slope continuous. With p = 3, x = 1, 2,
    // 4, 7 is extended by -5, -2, 0 in front and 10, 12, 13 behind.
    for (std::size_t k = 0; k < p; ++k) ext[k] = 2.0 * x[0] - x[p - k];
    std::copy(x, x + n, ext.begin() + static_cast<std::ptrdiff_t>(p));
    for (std::size_t k = 0; k < p; ++k) ext[p + n + k] = 2.0 * x[n - 1] - x[n - 2 - k];

    const std::vector<sos_state> zi = sections_initial_state(sos);
    const auto scaled = [&](double v) {
        std::vector<sos_state> st(zi.size());
        for (std::size_t s = 0; s < zi.size(); ++s) st[s] = {zi[s][0] * v, zi[s][1] * v};
        return st;
    };
    std::vector<sos_state> state = scaled(ext.front());
    filter_sections(sos, ext.data(), ext.size(), state);
    std::reverse(ext.begin(), ext.end());
    // Taken after the reversal, so the backward pass starts settled at the last forward output
    // rather than at the raw input.
    state = scaled(ext.front());
    filter_sections(sos, ext.data(), ext.size(), state);
    std::reverse(ext.begin(), ext.end());
    return std::vector<double>(ext.begin() + static_cast<std::ptrdiff_t>(p),
                               ext.begin() + static_cast<std::ptrdiff_t>(p + n));
}

std::vector<sos_section> decimator_sections(std::size_t q) {
    // The cutoff sits at 80% of the new Nyquist frequency, which is 1/q of the old one: q = 4
    // gives 0.2 against 0.25.
    return cheby1_sos(decimator_order, 0.8 / static_cast<double>(q));
}

void check_decimate_length(std::size_t n, std::size_t q) {
    // A factor below 2 passes at any length, since decimate then copies the input without padding
    // or filtering.
    if (q >= 2 && decimate_padlen >= n) throw std::invalid_argument("decimate: input too short");
}

std::vector<double> decimate(const double* x, std::size_t n, std::size_t q) {
    if (q < 2) return std::vector<double>(x, x + n);
    check_decimate_length(n, q);
    const std::vector<sos_section> sos = decimator_sections(q);
    const std::vector<double> y = filter_sections_zero_phase(sos, x, n);
    std::vector<double> out;
    // Rounds up because sample 0 is always kept: n = 10 and q = 4 give 3 outputs, from samples 0,
    // 4 and 8.
    out.reserve((n + q - 1) / q);
    for (std::size_t i = 0; i < n; i += q) out.push_back(y[i]);
    return out;
}

sos_cascade::sos_cascade(const std::vector<sos_section>& sos)
    : sections(sos.size()), padlen(zero_phase_padlen(sos.size())) {
    for (const sos_section& c : sos) {
        const double a0 = c[3];
        // a0 is divided out here because the kernel's flat layout has no slot for it.
        for (double v : {c[0] / a0, c[1] / a0, c[2] / a0, c[4] / a0, c[5] / a0}) coef.push_back(v);
    }
    for (const sos_state& z : sections_initial_state(sos)) {
        zi.push_back(z[0]);
        zi.push_back(z[1]);
    }
}

void decimate_rows(const sos_cascade& cascade, const std::int8_t* rows, std::size_t row_stride,
                   std::size_t count, std::size_t n, std::size_t q, double* out) {
    check_decimate_length(n, q);
    // Checked separately because the padding follows the cascade's own section count, and the
    // check above lets q < 2 through.
    if (cascade.padlen >= n) throw std::invalid_argument("decimate: input too short");
    simd::active().decimate_rows(cascade.coef.data(), cascade.zi.data(), cascade.sections, rows,
                                 row_stride, count, n, q, cascade.padlen, out);
}

}  // namespace sonivex
