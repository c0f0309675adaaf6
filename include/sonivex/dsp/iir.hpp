// IIR filter design and application: third-order Butterworth
// low-/band-pass filters applied in one causal pass, and the order-8 Chebyshev
// type I zero-phase decimator behind the scan downsampler.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sonivex/array.hpp"

namespace sonivex {

using cdouble = std::complex<double>;

// Numerator `b` and denominator `a` in descending powers of z (b[0] multiplies the
// current input sample); after design a[0] == 1 and both have order + 1 entries.
struct transfer_function {
    std::vector<double> b;
    std::vector<double> a;
};

// One second-order section: b0, b1, b2, a0, a1, a2.
using sos_section = std::array<double, 6>;
// The two transposed-direct-form-II state values of one section.
using sos_state = std::array<double, 2>;

// Real coefficients (descending powers) of prod (z - r) over the roots, in list order.
std::vector<double> poly_from_roots(const std::vector<cdouble>& roots);

// Butterworth designs (order 3 low-pass, order 6 band-pass). They validate the
// cutoffs with the module's messages (but not the column count).
transfer_function butter_lowpass_design(double cutoff, double fs);
transfer_function butter_bandpass_design(double cutoff_low, double cutoff_high, double fs);

// Transfer-function filtering from a zero state, one causal pass. `y` may alias `x`.
// The plain form of the IIR row kernels, which tests hold to it bit for bit.
void filter_tf(const transfer_function& tf, const double* x, double* y, std::size_t n);

// The `preprocessing.lp` / `preprocessing.bp` operations: empty-rows check, cutoff
// check, design once, then every row filtered in the row-parallel loop.
matrix<float> butter_lowpass(matrix_view<float> signals, double cutoff, double fs);
matrix<float> butter_bandpass(matrix_view<float> signals, double cutoff_low, double cutoff_high,
                              double fs);

// Chebyshev type I low-pass with 0.05 dB ripple in second-order sections
// (even orders; the system uses order 8 with wn = 0.8 / q).
std::vector<sos_section> cheby1_sos(int order, double wn);

// Runs the sections in order over x[0..n) in place, each as a transposed direct
// form II with its coefficients divided by its a0, starting from (and updating)
// `state` (one entry per section).
void filter_sections(const std::vector<sos_section>& sos, double* x, std::size_t n,
                     std::vector<sos_state>& state);

// Steady-state initial conditions for a unit step (scipy's sosfilt_zi).
std::vector<sos_state> sections_initial_state(const std::vector<sos_section>& sos);

// Odd padding length of the zero-phase filter of `sections` second-order sections.
constexpr std::size_t zero_phase_padlen(std::size_t sections) { return 3 * (2 * sections + 1); }

// Forward-backward filtering with odd padding of zero_phase_padlen(sos) samples
// at each end and steady-state initial conditions; returns n samples.
// Precondition: n > zero_phase_padlen(sos) (throws "decimate: input too short").
std::vector<double> filter_sections_zero_phase(const std::vector<sos_section>& sos, const double* x,
                                               std::size_t n);

// The decimator's anti-aliasing filter for factor q: order 8, wn = 0.8 / q.
inline constexpr int decimator_order = 8;
std::vector<sos_section> decimator_sections(std::size_t q);

// Padding used by the decimator: that of its decimator_order / 2 sections.
inline constexpr std::size_t decimate_padlen = zero_phase_padlen(decimator_order / 2);

// The decimator's length rule, tested once before a row-parallel loop: for
// q >= 2 a row of n <= decimate_padlen samples fails with "decimate: input too short".
void check_decimate_length(std::size_t n, std::size_t q);

// Zero-phase decimation of one row: q < 2 returns the row
// unchanged, otherwise ceil(n / q) values. Throws like check_decimate_length.
// The plain form of decimate_rows, which tests hold to it bit for bit.
std::vector<double> decimate(const double* x, std::size_t n, std::size_t q);

// A cascade of second-order sections prepared for decimate_rows: each
// section's b0, b1, b2, a1, a2 divided by its a0, the steady-state initial
// conditions and the zero-phase padding length.
struct sos_cascade {
    explicit sos_cascade(const std::vector<sos_section>& sos);
    std::vector<double> coef;
    std::vector<double> zi;
    std::size_t sections = 0;
    std::size_t padlen = 0;
};

// Zero-phase decimation of `count` int8 rows (row r at rows + r * row_stride,
// n samples each, q >= 2, n > padlen) into out (ceil(n / q) values per row,
// row after row). Every row goes through exactly the arithmetic of decimate()
// (same operations in the same order), so the results are identical; rows are
// filtered several at a time so that their independent recurrences overlap.
void decimate_rows(const sos_cascade& cascade, const std::int8_t* rows, std::size_t row_stride,
                   std::size_t count, std::size_t n, std::size_t q, double* out);

// A decimated value back to int8 (NaN and v < -128 -> -128,
// v > 127 -> 127, otherwise truncated toward zero).
inline std::int8_t decimated_to_int8(double v) {
    if (!(v >= -128.0)) return -128;
    if (v > 127.0) return 127;
    return static_cast<std::int8_t>(static_cast<int>(v));
}

}  // namespace sonivex
