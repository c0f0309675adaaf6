// Downsampling of every A-scan of a scan by an integer factor: decimation
// through the anti-aliasing filter, segment means or medians, or every
// factor-th sample. Like the time-axis operations of scan_time.hpp, it keeps
// the header's scanlen, samplerate and downsample_factor and the start
// indices consistent with the new samples.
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

}  // namespace sonivex
