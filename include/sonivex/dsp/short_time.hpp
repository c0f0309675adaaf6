// Short-time spectra of int8 A-scans: STFT, Welch PSD and power spectrogram.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sonivex/array.hpp"
#include "sonivex/scan.hpp"

namespace sonivex {

struct stft_result {
    std::vector<float> freqs;  // Hz
    std::vector<float> times;  // s, segment centres shifted by the first sample time
    array3d<cfloat> zxx;  // (rows, n_freqs, n_frames)
};

struct psd_result {
    std::vector<float> freqs;  // Hz
    matrix<float> psd;  // (rows, n_freqs)
};

struct spectrogram_result {
    std::vector<float> freqs;  // Hz
    std::vector<float> times;  // s, segment centres
    array3d<float> sxx;  // (rows, n_freqs, n_frames)
};

// `samplerate` is in MHz. `first_time_ns` is the time of sample 0 (absent when
// the scan has no samples); only the STFT's time axis is shifted by it.
stft_result stft(matrix_view<std::int8_t> signals, double samplerate,
                 std::optional<double> first_time_ns, std::uint64_t nperseg, std::uint64_t noverlap);
psd_result welch_psd(matrix_view<std::int8_t> signals, double samplerate, std::uint64_t nperseg,
                     std::uint64_t noverlap);
spectrogram_result spectrogram_psd(matrix_view<std::int8_t> signals, double samplerate,
                                   std::uint64_t nperseg, std::uint64_t noverlap);

// The same of every A-scan of a scan (loaded first), at its header's
// sampling rate; the STFT's times start at the time of the header's first
// sample.
stft_result stft(const sam_scan& scan, std::uint64_t nperseg, std::uint64_t noverlap);
psd_result welch_psd(const sam_scan& scan, std::uint64_t nperseg, std::uint64_t noverlap);
spectrogram_result spectrogram_psd(const sam_scan& scan, std::uint64_t nperseg, std::uint64_t noverlap);

}  // namespace sonivex
