// Operations on the time axis of every A-scan of a scan: time-range cropping
// and threshold gating (downsampling, which filters: sonivex/dsp/downsample.hpp).
// Each keeps the header's scanlen, samplerate, tzero and downsample_factor and
// the start indices consistent with the new samples.
#pragma once

#include <cstdint>
#include <string>

#include "sonivex/scan.hpp"

namespace sonivex {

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
