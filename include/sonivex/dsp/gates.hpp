// C-scan measures over time gates of int8 A-scans: fixed gates or gates that
// follow an interface echo of each A-scan, several measures and consecutive
// windows in one pass over the samples, and windowed DFT magnitudes at chosen
// frequencies. Stateless: they read a matrix view and build new images.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sonivex/array.hpp"

namespace sonivex {

// What a C-scan pixel holds (see gate_kind_names for the names).
enum class gate_kind : std::uint8_t {
    peak,  // int8: the signed sample of largest magnitude (first on ties)
    absmax,  // int8: its magnitude, clipped to 127
    max,  // int8
    min,  // int8
    power,  // float32: sum of squares
    tof,  // float64 ns: time of the peak (from the interface when following)
    polarity,  // int8: sign of the peak, 0 below the threshold
    crossing,  // float64 ns: first sample with |x| >= threshold (from the interface)
    found,  // uint8 (bool): the window holds samples
    interface,  // float64 ns: time of the interface (following gates only)
};

inline constexpr std::array<std::string_view, 10> gate_kind_names{
    "peak", "absmax", "max", "min", "power", "tof", "polarity", "crossing", "found", "interface"};

// std::invalid_argument listing the valid names for any other.
gate_kind parse_gate_kind(std::string_view name);

enum class interface_polarity { absolute, positive, negative };
enum class interface_edge { crossing, peak };

inline constexpr double no_time = std::numeric_limits<double>::quiet_NaN();

// The echo a gate follows, per A-scan: the first sample of the search window
// beyond `threshold` (sample units, 0 < threshold <= 128) in the polarity's
// sense, or with edge::peak the extreme sample of the lobe it starts (the run
// of samples beyond the threshold with the crossing's sign). A NaN search
// window is the whole A-scan.
struct interface_spec {
    double threshold = 0.0;
    interface_polarity polarity = interface_polarity::absolute;
    interface_edge edge = interface_edge::crossing;
    double search_start_ns = no_time, search_end_ns = no_time;
};

// Sample i of every A-scan is at tzero_ns + i / sample_rate_mhz * 1000 ns.
struct sample_axis {
    double tzero_ns = 0.0;
    double sample_rate_mhz = 0.0;
};

// Windows [start_ns, end_ns) on the time axis, or offsets in ns from the
// interface when `follow` is set (rounded to whole samples, clipped to the
// A-scan).
struct gate_spec {
    std::vector<std::pair<double, double>> windows_ns;
    std::optional<interface_spec> follow;
};

// One image per kind: windows x rows values (window-major).
using gate_image =
    std::variant<matrix<std::int8_t>, matrix<float>, matrix<double>, matrix<std::uint8_t>>;

// The images of `kinds` over every window of every row of `samples`, each row
// read once. `threshold` (sample units; NaN: none) sets the polarity
// threshold and the crossing level. Throws std::invalid_argument, before any
// work, for windows without samples, bad interfaces or thresholds, and kinds
// the gate cannot give.
std::vector<gate_image> gate_images(matrix_view<std::int8_t> samples, const sample_axis& axis,
                                    const gate_spec& gate, std::span<const gate_kind> kinds,
                                    double threshold);

// |DFT| of the Hann-windowed samples of the gate's one window at each
// frequency (Hz, 0 .. Nyquist), times 2 / sum(window): freqs x rows float32,
// NaN where the window holds no samples.
matrix<float> frequency_images(matrix_view<std::int8_t> samples, const sample_axis& axis,
                               const gate_spec& gate, std::span<const double> freqs_hz);

}  // namespace sonivex
