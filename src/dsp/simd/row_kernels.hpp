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

struct kernel_table {
    const char* name;

    // normalize: mode 0 max, 1 zscore, 2 minmax.
    void (*normalize_rows)(const float* x, float* y, std::size_t rows, std::size_t n, int mode);
    // detrend: t[i] = i, c[i] = i - tbar as doubles (shared tables).
    void (*detrend_rows)(const float* x, float* y, std::size_t rows, std::size_t n,
                         const double* t, const double* c, double tbar, double inv_n, double inv_s);
    void (*kurt_rows)(const float* x, double* out, std::size_t rows, std::size_t n);
    // moving_average with window w <= n; scratch holds n + w - 1 doubles.
    void (*moving_average_rows)(const float* x, float* y, std::size_t rows, std::size_t n,
                                std::size_t w, double* scratch);
    // Savitzky-Golay main pass of one row: xd = x as doubles, and
    // y[j] = float(sum_k coef[k] * xd[j - h + k]) for the interior j in [h, n - w + h].
    void (*savgol_interior)(const float* x, double* xd, float* y, std::size_t n,
                            const double* coef, std::size_t w);
    // Direct-form IIR of order m (3 or 6), b and a of length m + 1 (a[0] == 1).
    void (*iir_rows)(const double* b, const double* a, std::size_t m, const float* x, float* y,
                     std::size_t rows, std::size_t n);
    // Zero-phase decimation of int8 rows by q with a cascade of `sections`
    // second-order sections (coef: b0, b1, b2, a1, a2 per section, divided by
    // a0; zi: the two steady-state initial values per section), odd padding of
    // p samples at each end; out holds ceil(n / q) values per row.
    void (*decimate_rows)(const double* coef, const double* zi, std::size_t sections,
                          const std::int8_t* x, std::size_t row_stride, std::size_t rows,
                          std::size_t n, std::size_t q, std::size_t p, double* out);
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
