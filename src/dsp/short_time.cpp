#include "sonivex/dsp/short_time.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <stdexcept>
#include <string>

#include "simd/row_kernels.hpp"
#include "sonivex/parallel.hpp"

namespace sonivex {

namespace {

// Everything the three kernels share: segment geometry, the periodic Hann
// window and the frequency axis, all computed once per call.
struct segmentation {
    std::uint64_t nperseg = 0;
    std::uint64_t step = 0;
    std::uint64_t n_freqs = 0;
    std::uint64_t n_frames = 0;
    double dt = 0.0;  // sample period in s
    std::vector<float> window;
    std::vector<float> freqs;

    segmentation(const char* kernel, std::uint64_t cols, double samplerate, std::uint64_t nps,
                 std::uint64_t noverlap)
        : nperseg(nps) {
        if (noverlap >= nperseg)
            throw std::invalid_argument(std::string(kernel) + ": invalid nperseg/noverlap");
        if (cols < nperseg)
            throw std::invalid_argument(std::string(kernel) +
                                        ": nperseg cannot be greater than the length of the signals.");
        // Frequencies and densities in Hz need a positive, finite rate (a
        // scan's header may say 0 or NaN).
        if (!(samplerate > 0.0) || !std::isfinite(samplerate)) {
            char text[128];
            std::snprintf(text, sizeof text, ": samplerate must be positive and finite, got %g MHz",
                          samplerate);
            throw std::invalid_argument(std::string(kernel) + text);
        }
        step = nperseg - noverlap;
        n_freqs = nperseg / 2 + 1;
        n_frames = (cols - nperseg) / step + 1;
        dt = 1e-6 / samplerate;
        window.resize(nperseg);
        const double w = 2.0 * std::numbers::pi / static_cast<double>(nperseg);
        for (std::uint64_t k = 1; k < nperseg; ++k)
            window[k] = static_cast<float>(0.5 * (1.0 - std::cos(w * static_cast<double>(k))));
        // The periodic Hann window of one sample is 0 and every result would be
        // NaN; a one-sample window is 1, as SciPy's get_window gives it.
        if (nperseg == 1) window[0] = 1.0f;
        freqs.resize(n_freqs);
        const double df = 1.0 / (static_cast<double>(nperseg) * dt);
        for (std::uint64_t i = 0; i < n_freqs; ++i)
            freqs[i] = static_cast<float>(static_cast<double>(i) * df);
    }

    std::vector<float> segment_centres() const {
        std::vector<float> t(n_frames);
        for (std::uint64_t i = 0; i < n_frames; ++i)
            t[i] = static_cast<float>(
                (static_cast<double>(i * step) + static_cast<double>(nperseg) * 0.5) * dt);
        return t;
    }

    // Power density scale 1 / (sum w^2 * fs), the sum accumulated in float32.
    double density_scale(double samplerate) const {
        float s2 = 0.0f;
        for (float w : window) s2 = std::fma(w, w, s2);
        return 1.0 / (static_cast<double>(s2) * samplerate * 1e6);
    }

    // One-sided spectra carry the power of the negative frequencies: every bin
    // but 0 is doubled, and the Nyquist bin too unless nperseg is even.
    bool doubled(std::uint64_t f) const { return f >= 1 && !(nperseg % 2 == 0 && f == n_freqs - 1); }

    // Frames every row (int8 samples times the window, float32), transforms
    // the frames with real FFTs and hands each row's spectra (n_frames x
    // n_freqs) to combine(row, spectra). Rows are independent, so the result
    // does not depend on how rows are spread over threads or batched.
    template <class Combine>
    void for_each_row_spectrum(matrix_view<std::int8_t> signals, Combine&& combine) const {
        // Rows transformed per kernel call: enough frames to fill the vector lanes.
        constexpr std::size_t rows_per_batch = 8;
        const std::size_t per_row = static_cast<std::size_t>(n_frames * n_freqs);
        const simd::kernel_table& kernels = simd::active();
        parallel_row_blocks(signals.rows, batch_threshold, [&](std::size_t begin, std::size_t end) {
            std::vector<cfloat> spectra(std::min(rows_per_batch, end - begin) * per_row);
            for (std::size_t r0 = begin; r0 < end; r0 += rows_per_batch) {
                const std::size_t count = std::min(rows_per_batch, end - r0);
                kernels.frame_spectra(signals.row(r0), static_cast<std::size_t>(signals.cols), count,
                                      static_cast<std::size_t>(nperseg), static_cast<std::size_t>(step),
                                      static_cast<std::size_t>(n_frames), window.data(), spectra.data());
                for (std::size_t i = 0; i < count; ++i) combine(r0 + i, spectra.data() + i * per_row);
            }
        });
    }
};

}  // namespace

stft_result stft(matrix_view<std::int8_t> signals, double samplerate,
                 std::optional<double> first_time_ns, std::uint64_t nperseg, std::uint64_t noverlap) {
    const segmentation seg("stft", signals.cols, samplerate, nperseg, noverlap);
    float s1 = 0.0f;
    for (float w : seg.window) s1 += w;
    const float inv_s1 = 1.0f / s1;

    stft_result out;
    out.freqs = seg.freqs;
    out.times = seg.segment_centres();
    if (first_time_ns) {
        const auto offset = static_cast<float>(*first_time_ns * 1e-9);
        for (float& t : out.times) t = t + offset;
    }
    out.zxx = array3d<cfloat>::uninitialized(signals.rows, seg.n_freqs, seg.n_frames);
    seg.for_each_row_spectrum(signals, [&](std::size_t r, const cfloat* spectra) {
        for (std::uint64_t f = 0; f < seg.n_freqs; ++f) {
            cfloat* dst = out.zxx.at(r, f);
            for (std::uint64_t t = 0; t < seg.n_frames; ++t) {
                const cfloat x = spectra[t * seg.n_freqs + f];
                dst[t] = cfloat(x.real() * inv_s1, x.imag() * inv_s1);
            }
        }
    });
    return out;
}

spectrogram_result spectrogram_psd(matrix_view<std::int8_t> signals, double samplerate,
                                   std::uint64_t nperseg, std::uint64_t noverlap) {
    const segmentation seg("spectrogram_psd", signals.cols, samplerate, nperseg, noverlap);
    const auto scale = static_cast<float>(seg.density_scale(samplerate));
    spectrogram_result out;
    out.freqs = seg.freqs;
    out.times = seg.segment_centres();
    out.sxx = array3d<float>::uninitialized(signals.rows, seg.n_freqs, seg.n_frames);
    seg.for_each_row_spectrum(signals, [&](std::size_t r, const cfloat* spectra) {
        for (std::uint64_t f = 0; f < seg.n_freqs; ++f) {
            float* dst = out.sxx.at(r, f);
            const bool twice = seg.doubled(f);
            for (std::uint64_t t = 0; t < seg.n_frames; ++t) {
                const cfloat x = spectra[t * seg.n_freqs + f];
                const float power = x.real() * x.real() + x.imag() * x.imag();
                float v = power * scale;
                dst[t] = twice ? v * 2.0f : v;
            }
        }
    });
    return out;
}

psd_result welch_psd(matrix_view<std::int8_t> signals, double samplerate, std::uint64_t nperseg,
                     std::uint64_t noverlap) {
    const segmentation seg("welch_psd", signals.cols, samplerate, nperseg, noverlap);
    const float scale =
        static_cast<float>(seg.density_scale(samplerate)) / static_cast<float>(seg.n_frames);
    psd_result out;
    out.freqs = seg.freqs;
    out.psd = matrix<float>(signals.rows, seg.n_freqs);
    seg.for_each_row_spectrum(signals, [&](std::size_t r, const cfloat* spectra) {
        float* dst = out.psd.row(r);
        for (std::uint64_t t = 0; t < seg.n_frames; ++t) {
            const cfloat* frame = spectra + t * seg.n_freqs;
            for (std::uint64_t f = 0; f < seg.n_freqs; ++f) {
                dst[f] = std::fma(frame[f].real(), frame[f].real(), dst[f]);
                dst[f] = std::fma(frame[f].imag(), frame[f].imag(), dst[f]);
            }
        }
        for (std::uint64_t f = 0; f < seg.n_freqs; ++f) {
            const float v = scale * dst[f];
            dst[f] = seg.doubled(f) ? v * 2.0f : v;
        }
    });
    return out;
}

namespace {

// The time of sample 0 from the header's axis; absent when the axis is empty.
std::optional<double> first_sample_time(const sam_header& h) {
    const std::vector<double> t = h.time(0, -1);
    if (t.empty()) return std::nullopt;
    return t.front();
}

}  // namespace

stft_result stft(const sam_scan& scan, std::uint64_t nperseg, std::uint64_t noverlap) {
    scan.ensure_loaded();
    return stft(*scan.data, scan.header.samplerate, first_sample_time(scan.header), nperseg, noverlap);
}

psd_result welch_psd(const sam_scan& scan, std::uint64_t nperseg, std::uint64_t noverlap) {
    scan.ensure_loaded();
    return welch_psd(*scan.data, scan.header.samplerate, nperseg, noverlap);
}

spectrogram_result spectrogram_psd(const sam_scan& scan, std::uint64_t nperseg, std::uint64_t noverlap) {
    scan.ensure_loaded();
    return spectrogram_psd(*scan.data, scan.header.samplerate, nperseg, noverlap);
}

}  // namespace sonivex
