/*
 * Shortens A-scans along the time axis in one of three ways: thinning the samples, cutting a fixed
 * time range, or cutting a window at each row's first threshold crossing. Each operation runs
 * prepare, checks its arguments, builds a new sample matrix and then rewrites the header fields
 * that describe it. scanlen, samplerate, tzero and the optional per-row starts have to stay in
 * step with the samples, because together they place each sample in time. In starts, -1 marks a
 * row that is not aligned.
 */
#include "sonivex/scan_time.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "sonivex/dsp/iir.hpp"
#include "sonivex/parallel.hpp"

namespace sonivex {

namespace {

// Loaded, with the header, labels and starts describing the matrix, so that
// no per-A-scan loop below can step outside a buffer.
void prepare(const sam_scan& scan) {
    scan.ensure_loaded();
    scan.require_geometry();
    scan.require_starts_length();
}

// Round half to even, then to a signed 64-bit integer. Values beyond the
// integer range saturate (and NaN gives 0) instead of converting undefinedly.
std::int64_t rounded(double v) {
    // 2^63 is about 9.223e18, so a value clamped to 9.2e18 still fits the cast. std::nearbyint
    // follows the current rounding mode, by default half to even: 2.5 gives 2 and 3.5 gives 4.
    constexpr double limit = 9.2e18;
    if (std::isnan(v)) return 0;
    return static_cast<std::int64_t>(std::nearbyint(std::clamp(v, -limit, limit)));
}

// Truncation toward zero of a value known to lie in the int8 range.
std::int8_t truncated(double v) { return static_cast<std::int8_t>(static_cast<int>(v)); }

// Each output column stands for f consecutive samples, and a remainder at the end of the row is
// dropped: 10 columns with f = 3 give 3 columns and leave out sample 9. f must not be 0;
// downsample checks that.
matrix<std::int8_t> downsample_matrix(matrix_view<std::int8_t> in, std::uint64_t f,
                                      downsample_mode mode) {
    const std::uint64_t out_cols = in.cols / f;
    matrix<std::int8_t> out(in.rows, out_cols);
    switch (mode) {
        case downsample_mode::sample:
            for (std::uint64_t r = 0; r < in.rows; ++r) {
                const std::int8_t* x = in.row(r);
                std::int8_t* y = out.row(r);
                for (std::uint64_t j = 0; j < out_cols; ++j) y[j] = x[j * f];
            }
            break;
        case downsample_mode::mean:
            parallel_rows(in.rows, rows_threshold, [&](std::size_t r) {
                const std::int8_t* x = in.row(r);
                std::int8_t* y = out.row(r);
                for (std::uint64_t j = 0; j < out_cols; ++j) {
                    double sum = 0.0;
                    for (std::uint64_t k = 0; k < f; ++k) sum += x[j * f + k];
                    // The exact integer sum divided by f: a constant segment gives
                    // back its constant.
                    y[j] = truncated(sum / static_cast<double>(f));
                }
            });
            break;
        case downsample_mode::median:
            parallel_row_blocks(in.rows, rows_threshold, [&](std::size_t begin, std::size_t end) {
                std::vector<double> segment(f);
                const auto mid = static_cast<std::ptrdiff_t>(f / 2);
                for (std::size_t r = begin; r < end; ++r) {
                    const std::int8_t* x = in.row(r);
                    std::int8_t* y = out.row(r);
                    for (std::uint64_t j = 0; j < out_cols; ++j) {
                        std::copy(x + j * f, x + j * f + f, segment.begin());
                        // After nth_element nothing before mid is greater than the value at mid.
                        // For even f the other middle value is therefore the maximum of the front
                        // part: 1, 2, 4, 7 has m = 4 and below = 2, giving 3. A half is cut toward
                        // zero, so -2.5 becomes -2.
                        std::nth_element(segment.begin(), segment.begin() + mid, segment.end());
                        double m = segment[static_cast<std::size_t>(mid)];
                        if (f % 2 == 0) {
                            const double below =
                                *std::max_element(segment.begin(), segment.begin() + mid);
                            m = (below + m) * 0.5;
                        }
                        y[j] = truncated(m);
                    }
                }
            });
            break;
        case downsample_mode::decimate: {
            if (f == 1) {  // the samples are used unchanged
                out = matrix<std::int8_t>::copy_of(in);
                break;
            }
            // Designed once; rows are filtered in batches.
            const sos_cascade cascade(decimator_sections(f));
            // Only whole groups of f samples are filtered, the same length that downsample gave to
            // check_decimate_length.
            const std::uint64_t n = f * out_cols;
            constexpr std::size_t batch = 16;
            parallel_row_blocks(in.rows, rows_threshold, [&](std::size_t begin, std::size_t end) {
                std::vector<double> d(std::min(batch, end - begin) * out_cols);
                for (std::size_t r0 = begin; r0 < end; r0 += batch) {
                    const std::size_t count = std::min(batch, end - r0);
                    decimate_rows(cascade, in.row(r0), in.cols, count, n, f, d.data());
                    for (std::size_t l = 0; l < count; ++l) {
                        std::int8_t* y = out.row(r0 + l);
                        const double* dl = d.data() + l * out_cols;
                        for (std::uint64_t j = 0; j < out_cols; ++j) y[j] = decimated_to_int8(dl[j]);
                    }
                }
            });
            break;
        }
    }
    return out;
}

}  // namespace

std::int64_t rounded_clamped(double v, std::int64_t lo, std::int64_t hi) {
    // The negated comparisons send NaN to the first return, so it gives lo. Infinite and far-off
    // values leave here as well, before any integer conversion. With lo = 0 and hi = 100, 7.5
    // gives 8 and 1e30 gives 100.
    if (!(v > static_cast<double>(lo))) return lo;
    if (!(v < static_cast<double>(hi))) return hi;
    return std::clamp(rounded(v), lo, hi);
}

downsample_mode parse_downsample_mode(const std::string& name) {
    if (name == "decimate") return downsample_mode::decimate;
    if (name == "mean") return downsample_mode::mean;
    if (name == "median") return downsample_mode::median;
    if (name == "sample") return downsample_mode::sample;
    throw std::invalid_argument("Invalid mode. Choose from 'decimate', 'mean', 'median', or 'sample'.");
}

// Lenient counterpart of parse_downsample_mode: a name that matches nothing, even a misspelled
// one, selects decimate without an error.
downsample_mode downsample_mode_or_decimate(const std::string& name) {
    if (name == "mean") return downsample_mode::mean;
    if (name == "median") return downsample_mode::median;
    if (name == "sample") return downsample_mode::sample;
    return downsample_mode::decimate;
}

void downsample(sam_scan& scan, std::uint64_t factor, downsample_mode mode) {
    prepare(scan);
    const auto L = static_cast<std::uint64_t>(scan.header.scanlen);
    if (factor == 0) throw std::invalid_argument("Downsampling factor must be at least 1.");
    if (factor > L)
        throw std::invalid_argument("Downsampling factor cannot be greater than scan length.");
    const std::uint64_t out_cols = L / factor;
    // The decimator's length rule is the same for every row: checked once, so a
    // failing call changes nothing.
    if (mode == downsample_mode::decimate) check_decimate_length(factor * out_cols, factor);
    // The header records the factor since acquisition; refused before anything
    // changes when the product no longer fits it.
    std::int64_t total_factor = 0;
    if (__builtin_mul_overflow(scan.header.downsample_factor, factor, &total_factor))
        throw std::overflow_error(
            "Downsampling by " + std::to_string(factor) + " makes the header's downsample_factor (" +
            std::to_string(scan.header.downsample_factor) + ") overflow a 64-bit integer.");

    // The new matrix is complete before it replaces the old one, so an exception while building it
    // leaves the header untouched. 1000 samples at 500 MHz with factor 4 become 250 samples at 125
    // MHz, and tzero stays the same.
    scan.data = downsample_matrix(*scan.data, factor, mode);
    scan.header.scanlen = static_cast<std::int64_t>(out_cols);
    scan.header.downsample_factor = total_factor;
    scan.header.samplerate = scan.header.samplerate / static_cast<double>(factor);
    // starts counts samples, so it shrinks by the same factor, rounding down: 7 with factor 2
    // becomes 3. Negative entries are kept apart because -1 / 2 would give 0, which reads as a
    // valid start.
    if (scan.starts)
        for (std::int32_t& s : *scan.starts)
            s = s < 0 ? -1 : static_cast<std::int32_t>(static_cast<std::uint64_t>(s) / factor);
}

sam_scan downsampled(const sam_scan& scan, std::uint64_t factor, downsample_mode mode) {
    sam_scan copy(scan);
    downsample(copy, factor, mode);
    return copy;
}

sam_scan cropped_to_time_range(const sam_scan& scan, double start_ns, double end_ns) {
    prepare(scan);
    const sam_header& h = scan.header;
    const double fs = h.samplerate;
    const double r = fs * 0.001;  // samples per ns
    const double t0 = static_cast<double>(h.tzero);
    const std::int64_t L = h.scanlen;
    // Times become sample positions counted from tzero. At 500 MHz r is 0.5, so with tzero = 100
    // the range 110 to 130 ns gives positions 5 and 15: ten samples, without the one at 130 ns.
    const double first = (start_ns - t0) * r;
    const double last = (end_ns - t0) * r;
    // Positions beyond the scan are clamped before the integer conversion; a
    // range that is not a number selects nothing.
    const std::int64_t i0 = std::isnan(first) ? L : rounded_clamped(first, 0, L);
    const std::int64_t i1 = std::isnan(last) ? 0 : rounded_clamped(last, 0, L);
    // Also taken when the range lies wholly outside the scan, since both ends then clamp to the
    // same position.
    if (i0 >= i1) {
        char text[160];
        std::snprintf(text, sizeof text, "Invalid time range [%f, %f] ns", start_ns, end_ns);
        throw std::invalid_argument(text);
    }
    const auto width = static_cast<std::uint64_t>(i1 - i0);
    const matrix<std::int8_t>& in = *scan.data;
    matrix<std::int8_t> out(in.rows, width);
    for (std::uint64_t row = 0; row < in.rows; ++row) std::memcpy(out.row(row), in.row(row) + i0, width);
    sam_header header = h;
    header.scanlen = static_cast<std::int64_t>(width);
    // tzero moves to the first kept sample: i0 = 5 at 500 MHz adds 10 ns. The result is rounded to
    // a whole nanosecond.
    header.tzero = rounded(std::fma(static_cast<double>(i0), 1000.0 / fs, t0));
    return sam_scan(std::move(out), std::move(header), std::nullopt, scan.samlabels.copy());
}

void crop_to_time_range(sam_scan& scan, double start_ns, double end_ns) {
    scan = cropped_to_time_range(scan, start_ns, end_ns);
}

void zgate(sam_scan& scan, double threshold, std::int64_t length) {
    prepare(scan);
    const std::int64_t L = scan.header.scanlen;
    if (length < 1) throw std::invalid_argument("Length must be a positive integer.");
    if (length > L) throw std::invalid_argument("Zgate length cannot be greater than scan length.");
    if (!(threshold >= 0.0 && threshold <= 1.0))  // NaN included
        throw std::invalid_argument("Threshold must be between 0.0 and 1.0.");
    // The threshold is a fraction of 127: 0.5 gives T = 63.5, so 64 is the smallest magnitude that
    // counts. A threshold of 0 is met by the first sample of every row.
    const double T = threshold * 127.0;
    const std::int64_t M = L - length;
    const auto width = static_cast<std::uint64_t>(length);
    const matrix<std::int8_t>& in = *scan.data;
    const std::uint64_t rows = in.rows;
    matrix<std::int8_t> out(rows, width);
    std::vector<std::int32_t> gate(rows, -1);
    parallel_rows(rows, rows_threshold, [&](std::size_t r) {
        const std::int8_t* x = in.row(r);
        for (std::int64_t j = 0; j < L; ++j) {
            if (static_cast<double>(std::abs(static_cast<int>(x[j]))) >= T) {
                // A crossing too near the end is pulled back so that length samples remain: with L
                // = 1000 and length = 300, M is 700 and a crossing at 850 gates at 700.
                const std::int64_t g = std::min(j, M);
                gate[r] = static_cast<std::int32_t>(g);
                std::memcpy(out.row(r), x + g, width);
                return;
            }
        }
    });
    // This replaces the matrix that in refers to, so in must not be read from here on.
    scan.data = std::move(out);
    if (scan.starts) {
        std::vector<std::int32_t>& s = *scan.starts;
        for (std::uint64_t r = 0; r < rows; ++r) {
            // The gate counts from the start of the old window, so the two offsets add up: 40 and
            // 12 give 52.
            if (gate[r] != -1 && s[r] != -1) {
                s[r] = static_cast<std::int32_t>(static_cast<std::int64_t>(s[r]) + gate[r]);
            } else {
                // Unaligned before, or no crossing now: unaligned and empty.
                s[r] = -1;
                std::memset(scan.data->row(r), 0, width);
            }
        }
    } else {
        scan.starts = std::move(gate);
    }
    const std::vector<std::int32_t>& s = *scan.starts;
    // A first entry of -1 fails this test, so a scan without aligned rows keeps its starts. If
    // every row starts at 200 and the rate is 500 MHz, the offset is 400 ns: tzero grows by 400
    // and starts is dropped, which leaves the sample times the same up to rounding.
    if (!s.empty() && s.front() >= 0 &&
        std::all_of(s.begin(), s.end(), [&](std::int32_t v) { return v == s.front(); })) {
        // A common offset moves into the header's tzero when it is a finite time.
        const double offset = static_cast<double>(s.front()) / scan.header.samplerate * 1000.0;
        if (std::isfinite(offset) && std::fabs(offset) < 9.0e18) {
            scan.header.tzero += rounded(offset);
            scan.starts.reset();
        }
    }
    scan.header.scanlen = length;
}

sam_scan zgated(const sam_scan& scan, double threshold, std::int64_t length) {
    sam_scan copy(scan);
    zgate(copy, threshold, length);
    return copy;
}

}  // namespace sonivex
