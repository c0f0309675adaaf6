// Downsampling of every A-scan of a scan by an integer factor.
#include "sonivex/dsp/downsample.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "sonivex/dsp/iir.hpp"
#include "sonivex/parallel.hpp"

namespace sonivex {

namespace {

// Truncation toward zero of a value known to lie in the int8 range.
std::int8_t truncated(double v) { return static_cast<std::int8_t>(static_cast<int>(v)); }

// Each output sample stands for one group of f input samples. The division drops an incomplete
// last group: 1003 columns with f = 4 give 250 outputs and leave 3 samples unused. Needs f >= 1,
// which downsample checks.
matrix<std::int8_t> downsample_matrix(matrix_view<std::int8_t> in, std::uint64_t f,
                                      downsample_mode mode) {
    const std::uint64_t out_cols = in.cols / f;
    matrix<std::int8_t> out(in.rows, out_cols);
    switch (mode) {
        case downsample_mode::sample:
            for (std::uint64_t r = 0; r < in.rows; ++r) {
                const std::int8_t* x = in.row(r);
                std::int8_t* y = out.row(r);
                // Takes the first sample of each group without filtering, so content above the new
                // Nyquist frequency folds back into the result.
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
                // One scratch buffer per block, reused for its rows and not shared between
                // threads. The samples are copied into it because nth_element reorders what it
                // works on.
                std::vector<double> segment(f);
                const auto mid = static_cast<std::ptrdiff_t>(f / 2);
                for (std::size_t r = begin; r < end; ++r) {
                    const std::int8_t* x = in.row(r);
                    std::int8_t* y = out.row(r);
                    for (std::uint64_t j = 0; j < out_cols; ++j) {
                        std::copy(x + j * f, x + j * f + f, segment.begin());
                        std::nth_element(segment.begin(), segment.begin() + mid, segment.end());
                        double m = segment[static_cast<std::size_t>(mid)];
                        // For even f the element at mid is the upper of the two middle values, and
                        // the lower is the largest one before it. The samples 1, 9, 4, 6 give 6
                        // and 4, so the median is 5. An even f is at least 2, so the searched
                        // range is never empty.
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
            // Only whole groups are filtered, so each row yields exactly out_cols values. The full
            // in.cols is still passed below as the distance between rows.
            const std::uint64_t n = f * out_cols;
            constexpr std::size_t batch = 16;
            parallel_row_blocks(in.rows, rows_threshold, [&](std::size_t begin, std::size_t end) {
                // Sized for the largest batch of this block: 40 rows run as 16, 16 and 8, while a
                // block of 5 rows needs room for only 5.
                std::vector<double> d(std::min(batch, end - begin) * out_cols);
                for (std::size_t r0 = begin; r0 < end; r0 += batch) {
                    const std::size_t count = std::min(batch, end - r0);
                    decimate_rows(cascade, in.row(r0), in.cols, count, n, f, d.data());
                    for (std::size_t l = 0; l < count; ++l) {
                        std::int8_t* y = out.row(r0 + l);
                        const double* dl = d.data() + l * out_cols;
                        // Filter output can overshoot the input's range, so it does not go through
                        // truncated(), which relies on int8 values.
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

// Names must match exactly, including case; anything else throws.
downsample_mode parse_downsample_mode(const std::string& name) {
    if (name == "decimate") return downsample_mode::decimate;
    if (name == "mean") return downsample_mode::mean;
    if (name == "median") return downsample_mode::median;
    if (name == "sample") return downsample_mode::sample;
    throw std::invalid_argument("Invalid mode. Choose from 'decimate', 'mean', 'median', or 'sample'.");
}

// The lenient counterpart of parse_downsample_mode: an unknown name, such as "Mean" with a
// capital, selects decimate instead of throwing.
downsample_mode downsample_mode_or_decimate(const std::string& name) {
    if (name == "mean") return downsample_mode::mean;
    if (name == "median") return downsample_mode::median;
    if (name == "sample") return downsample_mode::sample;
    return downsample_mode::decimate;
}

// Works in place. All argument checks come before the first assignment, so a rejected call leaves
// samples and header as they were.
void downsample(sam_scan& scan, std::uint64_t factor, downsample_mode mode) {
    scan.require_consistent();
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
    // The builtin takes mixed signed and unsigned operands and tests the exact product against the
    // 64-bit signed result, so the factor needs no narrowing cast beforehand.
    if (__builtin_mul_overflow(scan.header.downsample_factor, factor, &total_factor))
        throw std::overflow_error(
            "Downsampling by " + std::to_string(factor) + " makes the header's downsample_factor (" +
            std::to_string(scan.header.downsample_factor) + ") overflow a 64-bit integer.");

    // The new matrix is finished before it replaces the one being read, and the header changes
    // only after that.
    scan.data = downsample_matrix(*scan.data, factor, mode);
    scan.header.scanlen = static_cast<std::int64_t>(out_cols);
    // Factors accumulate over calls: 2 and then 3 records 6.
    scan.header.downsample_factor = total_factor;
    // The samples now lie factor times further apart: 100 MHz downsampled by 4 becomes 25 MHz.
    scan.header.samplerate = scan.header.samplerate / static_cast<double>(factor);
    // Starts count samples, so they shrink by the same factor, rounded down: 103 by 4 becomes 25.
    // Negative starts are handled first, since the unsigned cast would turn them into huge values;
    // they all become -1.
    if (scan.starts)
        for (std::int32_t& s : *scan.starts)
            s = s < 0 ? -1 : static_cast<std::int32_t>(static_cast<std::uint64_t>(s) / factor);
}

// Applies the in-place version to a copy, with the same checks and exceptions, and returns that
// copy.
sam_scan downsampled(const sam_scan& scan, std::uint64_t factor, downsample_mode mode) {
    sam_scan copy(scan);
    downsample(copy, factor, mode);
    return copy;
}

}  // namespace sonivex
