// The hot loops of the row-wise kernels, compiled once per instruction set
// (row_kernels.inl, included by one translation unit per target) and chosen at
// run time. Every target performs the same operations in the same order: the
// number of partial sums and their combination order are fixed constants, the
// vector width only decides how many of them one instruction handles, and no
// target contracts a multiply and an add. Results are therefore bit-identical
// across targets; tests/test_simd_dispatch.py holds every target to that.
//
// The entries take raw pointers and work on a block of rows; the callers (in
// the instruction-set-neutral code) validate, allocate and split rows over
// threads. Nothing here allocates through a type shared with other
// translation units (see row_kernels.inl for why).
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sonivex::simd {

// How gate_rows finds and reads the gates of one row of n int8 samples.
struct gate_setup {
    // The interface: 0 none (the windows are sample ranges), 1 the first sample
    // of [search_begin, search_end) beyond the threshold, 2 the extreme sample of
    // the lobe (run of samples beyond the threshold, of one sign) it starts.
    int follow = 0;
    // Beyond the threshold t: 0 |x| >= t, 1 x >= t, 2 x <= -t (t in 1..128).
    int polarity = 0;
    int threshold = 1;
    std::int64_t search_begin = 0, search_end = 0;
    // Windows: [begin, end) in samples, or offsets from the interface (follow
    // != 0), clipped to [0, n).
    const std::int64_t* window_begin = nullptr;
    const std::int64_t* window_end = nullptr;
    std::size_t windows = 0;
    // What each window measures besides its bounds: extremes, sum of squares,
    // the first largest-magnitude sample, the first sample with |x| >=
    // crossing_threshold (0..128; -1: not measured).
    bool extremes = false, power = false, peak = false;
    int crossing_threshold = -1;
};

// What gate_rows measures in one window of one row. begin == end: no value
// (no interface, or a window clipped away); the other fields are then 0 / -1.
struct gate_stats {
    std::int64_t begin, end;
    std::int64_t peak;  // index in the row, -1 without a value
    std::int64_t crossing;  // index in the row, -1 without a crossing
    std::int64_t power;
    std::int8_t lo, hi, peak_value;
};

struct kernel_table {
    const char* name;

    // normalize: mode 0 max, 1 zscore, 2 minmax.
    void (*normalize_rows)(const float* x, float* y, std::size_t rows, std::size_t n, int mode);
    // detrend: t[i] = i, c[i] = i - tbar as doubles (shared tables).
    void (*detrend_rows)(const float* x, float* y, std::size_t rows, std::size_t n, const double* t,
                         const double* c, double tbar, double inv_n, double inv_s);
    void (*kurt_rows)(const float* x, double* out, std::size_t rows, std::size_t n);
    // moving_average with window w <= n; scratch holds n + w - 1 doubles.
    void (*moving_average_rows)(const float* x, float* y, std::size_t rows, std::size_t n, std::size_t w,
                                double* scratch);
    // Savitzky-Golay main pass of one row: xd = x as doubles, and
    // y[j] = float(sum_k coef[k] * xd[j - h + k]) for the interior j in [h, n - w + h].
    void (*savgol_interior)(const float* x, double* xd, float* y, std::size_t n, const double* coef,
                            std::size_t w);
    // Direct-form IIR of order m (3 or 6), b and a of length m + 1 (a[0] == 1).
    void (*iir_rows)(const double* b, const double* a, std::size_t m, const float* x, float* y,
                     std::size_t rows, std::size_t n);
    // Zero-phase decimation of int8 rows by q with a cascade of `sections`
    // second-order sections (coef: b0, b1, b2, a1, a2 per section, divided by
    // a0; zi: the two steady-state initial values per section), odd padding of
    // p samples at each end; out holds ceil(n / q) values per row.
    void (*decimate_rows)(const double* coef, const double* zi, std::size_t sections,
                          const std::int8_t* x, std::size_t row_stride, std::size_t rows, std::size_t n,
                          std::size_t q, std::size_t p, double* out);
    // Median of the k (odd, <= small_median_max) keys ext[j .. j + k - 1] for
    // every j < n, as the float the key encodes.
    void (*small_median_row)(const std::int32_t* ext, float* y, std::size_t n, std::size_t k);
    // |analytic signal| of rows (double-precision FFTs).
    void (*envelope_rows)(const float* x, float* y, std::size_t rows, std::size_t n);
    // Windowed frames of int8 rows and their real FFTs: spectra of row r, frame t
    // at out[(r * n_frames + t) * (nperseg / 2 + 1)].
    void (*frame_spectra)(const std::int8_t* x, std::size_t row_stride, std::size_t rows,
                          std::size_t nperseg, std::size_t step, std::size_t n_frames,
                          const float* window, std::complex<float>* out);
    // Gates of `rows` int8 rows (row r at x + r * row_stride, n samples each;
    // rows up to readable_rows may be read ahead): the interface of row r (-1
    // none; with follow == 0 not written) and the measures of window w at
    // out[r * windows + w].
    void (*gate_rows)(const std::int8_t* x, std::size_t row_stride, std::size_t rows,
                      std::size_t readable_rows, std::size_t n, const gate_setup& setup,
                      std::int64_t* interface, gate_stats* out);
    // Magnitudes of the windowed DFT of one int8 segment x[0 .. m): for each of
    // `freqs` frequencies, table[2 * f * m ..] holds the m cosine and then the
    // m sine weights; out[f * out_stride] = float(scale * |sum|).
    void (*dft_magnitudes)(const std::int8_t* x, std::size_t m, const double* table, std::size_t freqs,
                           double scale, float* out, std::size_t out_stride);
};

// Largest kernel that small_median_row handles (sorting network per output).
inline constexpr std::size_t small_median_max = 9;

// The table in use: chosen once from the SONIVEX_SIMD environment variable
// ("baseline", "avx2", "neon"; unset or "auto": the best the CPU runs) unless
// set_path changed it.
const kernel_table& active();

// Names of the targets this build contains and this CPU can run, baseline first.
std::vector<std::string> available_paths();
// Switches every later call to the named target; throws std::invalid_argument
// for a name that is not available.
void set_path(std::string_view name);

}  // namespace sonivex::simd
