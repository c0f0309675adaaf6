// Operations on the time axis of every A-scan of a scan: downsampling,
// time-range cropping and threshold gating. Each keeps the header's scanlen,
// samplerate, tzero and downsample_factor and the start indices consistent
// with the new samples.
#pragma once

#include <cstdint>
#include <string>

#include "sonivex/scan.hpp"

namespace sonivex {

enum class downsample_mode { decimate, mean, median, sample };

// Exact names only; anything else throws std::invalid_argument.
downsample_mode parse_downsample_mode(const std::string& name);
// "mean", "median" and "sample" select those modes, every other text "decimate".
downsample_mode downsample_mode_or_decimate(const std::string& name);

void downsample(sam_scan& scan, std::uint64_t factor, downsample_mode mode);
sam_scan downsampled(const sam_scan& scan, std::uint64_t factor, downsample_mode mode);

// A sample position rounded half to even, clamped to [lo, hi] before the
// integer conversion (NaN gives lo): how times in ns become sample indices,
// round((t - tzero) * samplerate / 1000), here and in the C-scan gates.
std::int64_t rounded_clamped(double position, std::int64_t lo, std::int64_t hi);

// Keeps the samples whose times fall in [start_ns, end_ns) (rounded to samples).
sam_scan cropped_to_time_range(const sam_scan& scan, double start_ns, double end_ns);
void crop_to_time_range(sam_scan& scan, double start_ns, double end_ns);

// Cuts from every A-scan `length` samples starting at its first sample whose
// magnitude reaches threshold * 127, recording where each window starts.
void zgate(sam_scan& scan, double threshold, std::int64_t length);
sam_scan zgated(const sam_scan& scan, double threshold, std::int64_t length);

}  // namespace sonivex
