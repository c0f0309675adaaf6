// C-scan measures over gates: the gate resolved to samples once, then every
// row read once by the instruction-set build of gate_rows, its measures
// turned into the pixels of each image.
#include "sonivex/dsp/gates.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <stdexcept>
#include <string>

#include "../dsp/simd/row_kernels.hpp"
#include "sonivex/parallel.hpp"
#include "sonivex/scan_time.hpp"

namespace sonivex {

namespace {

// Ten significant digits without trailing zeros, so 0.5 prints as 0.5 in the error messages. The
// longest such text fits easily in 32 characters.
std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", v);
    return text;
}

// Because it never returns, a function may end in a call to it without a return statement, as
// parse_gate_kind does.
[[noreturn]] void refuse(const std::string& message) { throw std::invalid_argument(message); }

// A threshold in sample units as the integer magnitude it stands for
// (|x| >= 2.5 holds exactly when |x| >= 3).
int threshold_level(double t, const char* what) {
    // The negated range test refuses NaN too. The upper end is 128 because that is the magnitude
    // of the int8 value -128. After rounding up, the level lies in 1 to 128.
    if (!(t > 0.0 && t <= 128.0))
        refuse(std::string(what) + " must be in (0, 128] (sample units), got " + number(t));
    return static_cast<int>(std::ceil(t));
}

// setup holds raw pointers into begin and end, so both vectors must outlive its use and must not
// grow once the pointers are set. Moving the struct keeps them valid, since a moved vector keeps
// its buffer; a copy would still point into the original.
struct resolved_gate {
    simd::gate_setup setup;
    std::vector<std::int64_t> begin, end;  // per window: samples, or offsets
    bool follows = false;
};

// Checks the gate against the time axis and turns its windows into half-open sample ranges. Every
// refusal that depends on the gate alone happens here, before any row is read.
resolved_gate resolve(std::uint64_t scanlen, const sample_axis& axis, const gate_spec& gate) {
    const double fs = axis.sample_rate_mhz;
    if (!(fs > 0.0 && std::isfinite(fs)))
        refuse("gate: the sample rate must be positive and finite, got " + number(fs) + " MHz");
    if (gate.windows_ns.empty()) refuse("gate: no window");
    const auto L = static_cast<std::int64_t>(scanlen);
    const double r = fs * 0.001;  // samples per ns, as time_window has it
    const double t0 = axis.tzero_ns, spacing = 1000.0 / fs;
    const auto span = [&] {
        return "the A-scans hold samples at " + number(t0) + " to " +
               number(t0 + static_cast<double>(std::max<std::int64_t>(L - 1, 0)) * spacing) + " ns, " +
               number(spacing) + " ns apart";
    };
    const auto check_window = [](double a, double b, const char* what) {
        if (!std::isfinite(a) || !std::isfinite(b))
            refuse(std::string(what) + ": start_ns and end_ns must be finite, got " + number(a) +
                   " and " + number(b));
        if (!(b > a))
            refuse(std::string(what) + ": end_ns (" + number(b) + ") must be greater than start_ns (" +
                   number(a) + ")");
    };
    resolved_gate out;
    out.follows = gate.follow.has_value();
    for (const auto& [a, b] : gate.windows_ns) {
        check_window(a, b, "gate");
        std::int64_t i0, i1;
        if (out.follows) {
            // A following window is stored as offsets from the interface, so tzero plays no part
            // and negative offsets lie before the interface. At 500 MHz, 10 to 30 ns becomes 5 to
            // 15. The limits are -L and L because no larger offset can join two samples of one
            // A-scan.
            i0 = rounded_clamped(a * r, -L, L);
            i1 = rounded_clamped(b * r, -L, L);
            if (i0 >= i1)
                refuse("gate " + number(a) + " to " + number(b) +
                       " ns from the interface holds no sample (samples are " + number(spacing) +
                       " ns apart)");
        } else {
            // A fixed window is stored as sample positions: at 500 MHz with tzero = 100, 110 to
            // 130 ns becomes 5 to 15. A window of 110.2 to 110.8 ns rounds to 5 at both ends and
            // is refused.
            i0 = rounded_clamped((a - t0) * r, 0, L);
            i1 = rounded_clamped((b - t0) * r, 0, L);
            if (i0 >= i1)
                refuse("gate " + number(a) + " to " + number(b) + " ns holds no sample: " + span());
        }
        out.begin.push_back(i0);
        out.end.push_back(i1);
    }
    // The pointers are taken only after the loop, because push_back may move the vectors' storage.
    simd::gate_setup& g = out.setup;
    g.window_begin = out.begin.data();
    g.window_end = out.end.data();
    g.windows = out.begin.size();
    if (out.follows) {
        const interface_spec& f = *gate.follow;
        g.follow = f.edge == interface_edge::peak ? 2 : 1;
        g.polarity = static_cast<int>(f.polarity);
        g.threshold = threshold_level(f.threshold, "interface threshold");
        // Two NaN bounds stand for the whole A-scan. If just one is NaN, check_window refuses it
        // as not finite.
        if (std::isnan(f.search_start_ns) && std::isnan(f.search_end_ns)) {
            g.search_begin = 0;
            g.search_end = L;
        } else {
            check_window(f.search_start_ns, f.search_end_ns, "interface search window");
            g.search_begin = rounded_clamped((f.search_start_ns - t0) * r, 0, L);
            g.search_end = rounded_clamped((f.search_end_ns - t0) * r, 0, L);
        }
        // With no search window given this can still fail, when the A-scans have no samples and L
        // is 0.
        if (g.search_begin >= g.search_end)
            refuse("interface search window " +
                   (std::isnan(f.search_start_ns)
                        ? std::string("(the whole A-scan)")
                        : number(f.search_start_ns) + " to " + number(f.search_end_ns) + " ns") +
                   " holds no sample: " + span());
    }
    return out;
}

// Rows measured per call of the kernel (their measures stay in cache).
constexpr std::size_t batch_rows = 64;

// body(first_row, count, interface, stats) for consecutive batches of rows,
// spread over the threads.
template <class Body>
void for_each_batch(matrix_view<std::int8_t> samples, const simd::gate_setup& setup, Body&& body) {
    const simd::kernel_table& kernels = simd::active();
    const std::size_t rows = samples.rows, windows = setup.windows;
    parallel_row_blocks(rows, rows_threshold, [&](std::size_t begin, std::size_t end) {
        // The measures of window w in row i of a batch sit at i * windows + w. Each block of rows
        // has its own buffers and reuses them for every batch, so body must take what it needs
        // before it returns.
        std::vector<simd::gate_stats> stats(batch_rows * windows);
        std::vector<std::int64_t> interface(batch_rows, -1);
        for (std::size_t r0 = begin; r0 < end; r0 += batch_rows) {
            const std::size_t count = std::min(batch_rows, end - r0);
            kernels.gate_rows(samples.row(r0), samples.cols, count, end - r0, samples.cols, setup,
                              interface.data(), stats.data());
            // Blocks may run at the same time and share one body, so it may write only to pixels
            // of rows r0 to r0 + count - 1.
            body(r0, count, interface.data(), stats.data());
        }
    });
}

// T must be the element type that empty_image chose for the kind; std::get throws
// std::bad_variant_access on a mismatch. A new kind therefore needs matching entries in both
// places.
template <class T>
matrix<T>& image_of(gate_image& image) {
    return std::get<matrix<T>>(image);
}

// One image row per window and one column per A-scan. The pixels start uninitialized, so the
// caller has to write every one of them. The default branch serves the kinds that hold times,
// which need double for NaN and fractions.
gate_image empty_image(gate_kind kind, std::size_t windows, std::size_t rows) {
    switch (kind) {
        case gate_kind::peak:
        case gate_kind::absmax:
        case gate_kind::max:
        case gate_kind::min:
        case gate_kind::polarity:
            return matrix<std::int8_t>::uninitialized(windows, rows);
        case gate_kind::power:
            return matrix<float>::uninitialized(windows, rows);
        case gate_kind::found:
            return matrix<std::uint8_t>::uninitialized(windows, rows);
        default:
            return matrix<double>::uninitialized(windows, rows);
    }
}

}  // namespace

gate_kind parse_gate_kind(std::string_view name) {
    // The position in gate_kind_names becomes the enum value, so the names must stand in the order
    // of the enumerators.
    for (std::size_t k = 0; k < gate_kind_names.size(); ++k)
        if (name == gate_kind_names[k]) return static_cast<gate_kind>(k);
    std::string valid;
    for (std::string_view n : gate_kind_names)
        valid += (valid.empty() ? "'" : ", '") + std::string(n) + "'";
    refuse("unknown C-scan kind '" + std::string(name) + "'; valid: " + valid);
}

std::vector<gate_image> gate_images(matrix_view<std::int8_t> samples, const sample_axis& axis,
                                    const gate_spec& gate, std::span<const gate_kind> kinds,
                                    double threshold) {
    resolved_gate plan = resolve(samples.cols, axis, gate);
    // NaN means that no threshold was given. A given one is checked even if none of the kinds uses
    // it.
    const bool has_threshold = !std::isnan(threshold);
    const int level = has_threshold ? threshold_level(threshold, "threshold") : -1;
    simd::gate_setup& g = plan.setup;
    // Collects what the kernel must measure for all kinds together, so several images share one
    // pass over the samples. peak, tof and polarity, for example, need the same flag. found and
    // interface set none, as they use results the kernel delivers anyway.
    for (gate_kind k : kinds) {
        switch (k) {
            case gate_kind::peak:
            case gate_kind::tof:
            case gate_kind::polarity:
                g.peak = true;
                break;
            case gate_kind::absmax:
            case gate_kind::max:
            case gate_kind::min:
                g.extremes = true;
                break;
            case gate_kind::power:
                g.power = true;
                break;
            case gate_kind::crossing:
                if (!has_threshold) refuse("kind 'crossing' needs a threshold");
                g.crossing_threshold = level;
                break;
            case gate_kind::interface:
                if (!plan.follows) refuse("kind 'interface' needs a gate that follows an interface");
                break;
            case gate_kind::found:
                break;
        }
    }
    const std::size_t rows = samples.rows, windows = g.windows;
    std::vector<gate_image> images;
    images.reserve(kinds.size());
    for (gate_kind k : kinds) images.push_back(empty_image(k, windows, rows));
    // Returning only here means that bad arguments are refused even for a scan without rows.
    if (rows == 0) return images;

    const double t0 = axis.tzero_ns, fs = axis.sample_rate_mhz;
    const bool follows = plan.follows;
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    // The time of sample i: on the axis (header.time's formula), or from the
    // interface when following.
    const auto time_of = [&](std::int64_t i, std::int64_t interface) {
        // At 500 MHz with t0 = 100, sample 45 lies at 190 ns on the axis. With an interface at
        // sample 40 it lies 10 ns after it.
        return follows ? static_cast<double>(i - interface) / fs * 1000.0
                       : t0 + static_cast<double>(i) / fs * 1000.0;
    };
    for_each_batch(
        samples, g,
        [&](std::size_t r0, std::size_t count, const std::int64_t* iface,
            const simd::gate_stats* stats) {
            for (std::size_t k = 0; k < kinds.size(); ++k) {
                gate_image& image = images[k];
                for (std::size_t w = 0; w < windows; ++w) {
                    // Writes one batch of one window's image row. out already points at column r0,
                    // so i counts from the start of the batch.
                    const auto each = [&](auto&& pixel, auto* out) {
                        for (std::size_t i = 0; i < count; ++i) {
                            const simd::gate_stats& s = stats[i * windows + w];
                            // The interface index is passed on only when the gate follows one. The
                            // last argument is false for an empty window, which lets pixel mark it
                            // as having no value.
                            out[i] = pixel(s, follows ? iface[i] : 0, s.begin < s.end);
                        }
                    };
                    switch (kinds[k]) {
                        case gate_kind::peak:
                            each([](const auto& s, auto, bool) { return s.peak_value; },
                                 image_of<std::int8_t>(image).row(w) + r0);
                            break;
                        case gate_kind::absmax:
                            each(
                                [](const auto& s, auto, bool) {
                                    // Widening to int first lets -128 become 128, which min then
                                    // caps at 127 so that it fits int8. hi = 60 with lo = -90
                                    // gives 90.
                                    return static_cast<std::int8_t>(
                                        std::min(127, std::max(int{s.hi}, -int{s.lo})));
                                },
                                image_of<std::int8_t>(image).row(w) + r0);
                            break;
                        case gate_kind::max:
                            each([](const auto& s, auto, bool) { return s.hi; },
                                 image_of<std::int8_t>(image).row(w) + r0);
                            break;
                        case gate_kind::min:
                            each([](const auto& s, auto, bool) { return s.lo; },
                                 image_of<std::int8_t>(image).row(w) + r0);
                            break;
                        case gate_kind::power:
                            // The integer sum rounded once to float32, as image('power').
                            each(
                                [](const auto& s, auto, bool ok) {
                                    return ok ? static_cast<float>(static_cast<double>(s.power))
                                              : std::numeric_limits<float>::quiet_NaN();
                                },
                                image_of<float>(image).row(w) + r0);
                            break;
                        case gate_kind::tof:
                            each([&](const auto& s, std::int64_t f,
                                     bool ok) { return ok ? time_of(s.peak, f) : nan; },
                                 image_of<double>(image).row(w) + r0);
                            break;
                        case gate_kind::polarity:
                            each(
                                [&](const auto& s, auto, bool) {
                                    const int v = s.peak_value;
                                    // The threshold is compared unrounded, which agrees with its
                                    // integer level: at 2.5 a peak of 2 gives 0 and a peak of -3
                                    // gives -1.
                                    if (v == 0 || (has_threshold && std::abs(v) < threshold))
                                        return std::int8_t{0};
                                    return static_cast<std::int8_t>(v > 0 ? 1 : -1);
                                },
                                image_of<std::int8_t>(image).row(w) + r0);
                            break;
                        case gate_kind::crossing:
                            // A negative index means that no crossing was found, so the test is on
                            // the index and not on the window.
                            each([&](const auto& s, std::int64_t f,
                                     bool) { return s.crossing >= 0 ? time_of(s.crossing, f) : nan; },
                                 image_of<double>(image).row(w) + r0);
                            break;
                        case gate_kind::found:
                            each(
                                [](const auto&, auto, bool ok) { return static_cast<std::uint8_t>(ok); },
                                image_of<std::uint8_t>(image).row(w) + r0);
                            break;
                        case gate_kind::interface:
                            each(
                                [&](const auto&, std::int64_t f, bool) {
                                    // The interface time is on the scan's own axis even though the
                                    // gate follows the interface. It belongs to the row, so every
                                    // window's image row repeats it.
                                    return f >= 0 ? t0 + static_cast<double>(f) / fs * 1000.0 : nan;
                                },
                                image_of<double>(image).row(w) + r0);
                            break;
                    }
                }
            }
        });
    return images;
}

namespace {

// Cosine and sine weights of the periodic Hann window of m samples (one 1.0
// for m = 1, as SciPy has it) at each frequency, and 2 / sum(window).
struct dft_table {
    // 0 means not built yet. It differs from the length of any non-empty window, so the first use
    // of a table triggers a build.
    std::size_t m = 0;
    std::vector<double> weights;
    double scale = 0.0;

    void build(std::size_t length, std::span<const double> freqs, double fs_hz) {
        m = length;
        std::vector<double> window(m);
        double sum = 0.0;
        for (std::size_t n = 0; n < m; ++n) {
            // For m = 4 the window is 0, 0.5, 1, 0.5. The formula would give 0 for m = 1, making
            // the sum 0 and the scale infinite.
            window[n] = m == 1 ? 1.0
                               : 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) /
                                                      static_cast<double>(m));
            sum += window[n];
        }
        // With this factor a sinusoid of amplitude A, well away from 0 Hz and the Nyquist
        // frequency, reads about A whatever the segment length.
        scale = 2.0 / sum;
        weights.resize(2 * freqs.size() * m);
        for (std::size_t f = 0; f < freqs.size(); ++f) {
            const double cycles_per_sample = freqs[f] / fs_hz;
            // Each frequency takes 2 * m values, cosines first and then sines: with m = 4,
            // frequency 1 has its cosines at 8 and its sines at 12.
            double* c = weights.data() + 2 * f * m;
            double* s = c + m;
            for (std::size_t n = 0; n < m; ++n) {
                // The phase reduced to one turn first: exact for long segments too.
                const double cycles = cycles_per_sample * static_cast<double>(n);
                const double angle = 2.0 * std::numbers::pi * (cycles - std::floor(cycles));
                c[n] = window[n] * std::cos(angle);
                s[n] = -window[n] * std::sin(angle);
            }
        }
    }
};

}  // namespace

// Spectral magnitude of the gated samples, with one image row per frequency. The kernel finds each
// row's window first, then the weights table for that length is applied to it.
matrix<float> frequency_images(matrix_view<std::int8_t> samples, const sample_axis& axis,
                               const gate_spec& gate, std::span<const double> freqs_hz) {
    resolved_gate plan = resolve(samples.cols, axis, gate);
    if (plan.setup.windows != 1) refuse("frequency_images: one window");
    const double fs_hz = axis.sample_rate_mhz * 1e6;
    for (double f : freqs_hz)
        if (!(f >= 0.0 && f <= fs_hz / 2))
            refuse("frequencies must lie in 0 to " + number(fs_hz / 2) +
                   " Hz (the Nyquist frequency of the samples), got " + number(f));
    const std::size_t rows = samples.rows, nf = freqs_hz.size();
    matrix<float> out = matrix<float>::uninitialized(nf, rows);
    if (rows == 0 || nf == 0) return out;
    // Length of the window when nothing cuts it; at least 1, because resolve refuses empty
    // windows. The table for it is built before the threads start and is only read afterwards.
    const auto nominal = static_cast<std::size_t>(plan.end[0] - plan.begin[0]);
    dft_table shared;
    shared.build(nominal, freqs_hz, fs_hz);
    const simd::kernel_table& kernels = simd::active();
    const simd::gate_setup& g = plan.setup;
    parallel_row_blocks(rows, rows_threshold, [&](std::size_t begin, std::size_t end) {
        std::vector<simd::gate_stats> stats(batch_rows);
        std::vector<std::int64_t> interface(batch_rows, -1);
        dft_table clipped;  // a window cut by the end of the A-scan: built when met
        for (std::size_t r0 = begin; r0 < end; r0 += batch_rows) {
            const std::size_t count = std::min(batch_rows, end - r0);
            kernels.gate_rows(samples.row(r0), samples.cols, count, end - r0, samples.cols, g,
                              interface.data(), stats.data());
            for (std::size_t i = 0; i < count; ++i) {
                const simd::gate_stats& s = stats[i];
                const std::size_t r = r0 + i;
                if (s.begin >= s.end) {
                    for (std::size_t f = 0; f < nf; ++f)
                        out.row(f)[r] = std::numeric_limits<float>::quiet_NaN();
                    continue;
                }
                const auto m = static_cast<std::size_t>(s.end - s.begin);
                const dft_table* table = &shared;
                // The weights depend on the length, so a 10-sample window cut to 5 needs its own
                // table. The block keeps the last one it built, and a run of rows cut to the same
                // length builds it once.
                if (m != nominal) {
                    if (clipped.m != m) clipped.build(m, freqs_hz, fs_hz);
                    table = &clipped;
                }
                // The output pointer starts at column r of the first image row and advances by
                // rows, so frequency f lands in out.row(f)[r]. This relies on the image rows lying
                // one after another without gaps.
                kernels.dft_magnitudes(samples.row(r) + s.begin, m, table->weights.data(), nf,
                                       table->scale, out.row(0) + r, rows);
            }
        }
    });
    return out;
}

}  // namespace sonivex
