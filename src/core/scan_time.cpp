/*
 * Cuts scans down in time, either to one fixed range shared by all rows or to a window that
 * follows each row's own signal. Both ways work in sample indices, build a new sample matrix and
 * then bring the header into line with it, so that scanlen and tzero still describe the data.
 * Per-row offsets live in the scan's optional starts, where -1 marks a row without alignment. The
 * in-place crop wraps the copying one, while the copying gate wraps the in-place one.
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

#include "sonivex/parallel.hpp"

namespace sonivex {

namespace {

// Round half to even, then to a signed 64-bit integer. Values beyond the
// integer range saturate (and NaN gives 0) instead of converting undefinedly.
std::int64_t rounded(double v) {
    // Just below 2^63 (about 9.223e18), so a clamped value always fits the cast.
    constexpr double limit = 9.2e18;
    if (std::isnan(v)) return 0;
    return static_cast<std::int64_t>(std::nearbyint(std::clamp(v, -limit, limit)));
}

}  // namespace

// Both tests are negated so that NaN fails the first one and yields lo. Out-of-range values return
// before any conversion, and the last clamp holds the rounded result to the integer bounds.
std::int64_t rounded_clamped(double v, std::int64_t lo, std::int64_t hi) {
    if (!(v > static_cast<double>(lo))) return lo;
    if (!(v < static_cast<double>(hi))) return hi;
    return std::clamp(rounded(v), lo, hi);
}

sam_scan cropped_to_time_range(const sam_scan& scan, double start_ns, double end_ns) {
    scan.require_consistent();
    const sam_header& h = scan.header;
    const double fs = h.samplerate;
    // At 100 MHz this is 0.1, so with tzero 50 a start of 254 ns lies at position 20.4 and becomes
    // sample 20.
    const double r = fs * 0.001;  // samples per ns
    const double t0 = static_cast<double>(h.tzero);
    const std::int64_t L = h.scanlen;
    const double first = (start_ns - t0) * r;
    const double last = (end_ns - t0) * r;
    // Positions beyond the scan are clamped before the integer conversion; a
    // range that is not a number selects nothing.
    const std::int64_t i0 = std::isnan(first) ? L : rounded_clamped(first, 0, L);
    const std::int64_t i1 = std::isnan(last) ? 0 : rounded_clamped(last, 0, L);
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
    // The new tzero is the time of the first kept sample, not the requested start: sample 20 at
    // 100 MHz with t0 50 gives 20 * 10 + 50 = 250 ns, even if 254 was asked for.
    header.tzero = rounded(std::fma(static_cast<double>(i0), 1000.0 / fs, t0));
    // The result has no starts, whatever the input had.
    return sam_scan(std::move(out), std::move(header), std::nullopt, scan.samlabels.copy());
}

void crop_to_time_range(sam_scan& scan, double start_ns, double end_ns) {
    // The cropped scan is complete before the assignment, so a rejected range leaves the caller's
    // scan as it was.
    scan = cropped_to_time_range(scan, start_ns, end_ns);
}

// Keeps length samples per row from the first one whose magnitude reaches threshold, a fraction of
// 127: 0.5 gives 63.5, so 64 is the smallest magnitude that triggers. A threshold of 0 triggers on
// sample 0.
void zgate(sam_scan& scan, double threshold, std::int64_t length) {
    scan.require_consistent();
    const std::int64_t L = scan.header.scanlen;
    if (length < 1) throw std::invalid_argument("Length must be a positive integer.");
    if (length > L) throw std::invalid_argument("Zgate length cannot be greater than scan length.");
    if (!(threshold >= 0.0 && threshold <= 1.0))  // NaN included
        throw std::invalid_argument("Threshold must be between 0.0 and 1.0.");
    const double T = threshold * 127.0;
    // The last start at which a whole window still fits. With L = 1000 and length = 200, a
    // crossing at 900 is gated from 800.
    const std::int64_t M = L - length;
    const auto width = static_cast<std::uint64_t>(length);
    const matrix<std::int8_t>& in = *scan.data;
    const std::uint64_t rows = in.rows;
    matrix<std::int8_t> out(rows, width);
    std::vector<std::int32_t> gate(rows, -1);
    parallel_rows(rows, rows_threshold, [&](std::size_t r) {
        const std::int8_t* x = in.row(r);
        for (std::int64_t j = 0; j < L; ++j) {
            // Widened to int first because the magnitude of -128 does not fit int8.
            if (static_cast<double>(std::abs(static_cast<int>(x[j]))) >= T) {
                const std::int64_t g = std::min(j, M);
                gate[r] = static_cast<std::int32_t>(g);
                std::memcpy(out.row(r), x + g, width);
                // Leaves only this row's call, so the first crossing decides; a row that never
                // gets here keeps gate -1.
                return;
            }
        }
    });
    // The reference in points at the matrix replaced here, so the old samples must all have been
    // read by now.
    scan.data = std::move(out);
    if (scan.starts) {
        std::vector<std::int32_t>& s = *scan.starts;
        for (std::uint64_t r = 0; r < rows; ++r) {
            if (gate[r] != -1 && s[r] != -1) {
                // Gates count from the row's current first sample, so they add to an earlier
                // start: 100 and then 30 gives 130.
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
    // Testing the first start for >= 0 keeps a scan whose rows are all -1 from being taken for a
    // common offset.
    if (!s.empty() && s.front() >= 0 &&
        std::all_of(s.begin(), s.end(), [&](std::int32_t v) { return v == s.front(); })) {
        // A common offset moves into the header's tzero when it is a finite time.
        const double offset = static_cast<double>(s.front()) / scan.header.samplerate * 1000.0;
        // A samplerate of 0 makes the offset infinite or NaN; the starts then stay per row and
        // tzero is untouched.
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
