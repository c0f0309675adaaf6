// Functions of the _sonivex.gates submodule: the C-scan measures of
// sonivex.Scan.cscans, slices and frequency_cscan over int8 matrices (a whole
// scan or one block of a deferred one), without the interpreter lock.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <variant>

#include "bindings.hpp"
#include "numpy_convert.hpp"
#include "sonivex/dsp/gates.hpp"

namespace sonivex::bindings {

namespace {

// (threshold, polarity, edge, search_start_ns, search_end_ns); NaN search: the whole A-scan.
using follow_tuple = std::tuple<double, std::string, std::string, double, double>;

// Gives Python two measurements over the rows of an int8 matrix: images of chosen kinds over time
// windows, and spectral magnitudes at chosen frequencies. Both bindings build a gate_spec through
// gate_of, which calls interface_of when a follow tuple is given, so unknown names throw before
// any row is processed. The computation then runs inside without_gil on views of the caller's
// arrays. Python objects for the results are created only after the lock is held again.
interface_spec interface_of(const follow_tuple& t) {
    // Unpacking is by position, and the two strings and the two search times share types, so a
    // changed order in follow_tuple would still compile with the meanings swapped.
    const auto& [threshold, polarity, edge, search_start, search_end] = t;
    interface_spec f;
    f.threshold = threshold;
    // Names must match exactly, including case: 'Positive' falls through to the throw, which
    // Python sees as a ValueError.
    if (polarity == "absolute")
        f.polarity = interface_polarity::absolute;
    else if (polarity == "positive")
        f.polarity = interface_polarity::positive;
    else if (polarity == "negative")
        f.polarity = interface_polarity::negative;
    else
        throw std::invalid_argument("unknown interface polarity '" + polarity +
                                    "'; valid: 'absolute', 'positive', 'negative'");
    if (edge == "crossing")
        f.edge = interface_edge::crossing;
    else if (edge == "peak")
        f.edge = interface_edge::peak;
    else
        throw std::invalid_argument("unknown interface edge '" + edge + "'; valid: 'crossing', 'peak'");
    // NaN is copied through as the mark for searching the whole row. A check such as start < end
    // placed here would be false for NaN and reject that valid case.
    f.search_start_ns = search_start;
    f.search_end_ns = search_end;
    return f;
}

gate_spec gate_of(std::vector<std::pair<double, double>> windows,
                  const std::optional<follow_tuple>& follow) {
    gate_spec g;
    g.windows_ns = std::move(windows);
    // Leaving follow unset makes the windows absolute times. With it set they are offsets: a
    // window of (100, 200) on a row whose interface lies at 1000 ns covers 1100 to 1200 ns.
    if (follow) g.follow = interface_of(*follow);
    return g;
}

constexpr const char* cscans_doc =
    "C-scan images of several kinds over time windows of every row of an int8 matrix.\n"
    "\n"
    "Each row is read once; the interpreter lock is released meanwhile.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data : ndarray (int8)\n"
    "    A-scans of shape (n_signals, n_samples), C-contiguous.\n"
    "tzero_ns, sample_rate_mhz : float\n"
    "    Sample i is at tzero_ns + i / sample_rate_mhz * 1000 ns.\n"
    "windows : list of (start_ns, end_ns)\n"
    "    Times on that axis, or offsets from the interface when ``follow`` is given;\n"
    "    rounded to samples as SAMScan._time_range_select rounds them.\n"
    "kinds : list of str\n"
    "    'peak', 'absmax', 'max', 'min', 'power', 'tof', 'polarity', 'crossing',\n"
    "    'found', 'interface'.\n"
    "follow : (threshold, polarity, edge, search_start_ns, search_end_ns), optional\n"
    "    The interface each row's windows follow (NaN search times: the whole row).\n"
    "threshold : float, optional\n"
    "    Polarity threshold and crossing level, in sample units.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "list of ndarray\n"
    "    One per kind, shape (n_windows, n_signals): int8 (peak, absmax, max, min,\n"
    "    polarity), float32 (power), float64 ns (tof, crossing, interface), uint8 (found).";

constexpr const char* frequency_doc =
    "Magnitudes of the Hann-windowed DFT of one time window of every row of an int8 matrix.\n"
    "\n"
    "For each row and frequency f (Hz): 2 / sum(w) * |sum_n w[n] x[n] exp(-2j pi f n / fs)|\n"
    "over the window's m samples, w the periodic Hann window of m samples; NaN where the\n"
    "window holds no samples. The interpreter lock is released meanwhile.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "ndarray (float32)\n"
    "    Shape (n_freqs, n_signals).";

// These are macros because nb::sig needs one string literal, and only literals can be joined by
// adjacency; a constexpr pointer could not. SONIVEX_FOLLOW spells out follow_tuple for Python, so
// the two have to change together.
#define SONIVEX_NDI8 "numpy.typing.NDArray[numpy.int8]"
#define SONIVEX_FOLLOW "tuple[float, str, str, float, float] | None"

}  // namespace

void bind_gates(nb::module_& m) {
    m.def(
        "_cscans",
        [](const input_matrix<std::int8_t>& data, double tzero_ns, double sample_rate_mhz,
           std::vector<std::pair<double, double>> windows, const std::vector<std::string>& kinds,
           const std::optional<follow_tuple>& follow, std::optional<double> threshold) -> nb::list {
            const gate_spec gate = gate_of(std::move(windows), follow);
            std::vector<gate_kind> parsed;
            // Parsing happens while the lock is still held and before the matrix is read. The
            // order of `parsed` follows `kinds`, and a repeated kind is kept.
            for (const std::string& k : kinds) parsed.push_back(parse_gate_kind(k));
            // The lambda captures by reference, which is sound because without_gil hands back its
            // result before these locals go away. No Python object may be created or changed
            // inside it.
            std::vector<gate_image> images = without_gil([&] {
                // A missing threshold is passed as NaN rather than 0, so that 0.0 remains a level
                // the caller can ask for.
                return gate_images(view_of(data), {tzero_ns, sample_rate_mhz}, gate, parsed,
                                   threshold.value_or(std::nan("")));
            });
            nb::list out;
            // Element types differ between kinds, so each image is a variant and visit picks the
            // owned_matrix instance for the type it holds. The values are moved out, which leaves
            // `images` unusable afterwards.
            for (gate_image& image : images)
                std::visit([&](auto& values) { out.append(owned_matrix(std::move(values))); }, image);
            return out;
        },
        nb::arg("data"), nb::arg("tzero_ns"), nb::arg("sample_rate_mhz"), nb::arg("windows"),
        nb::arg("kinds"), nb::arg("follow") = nb::none(), nb::arg("threshold") = nb::none(),
        nb::sig("def _cscans(data: " SONIVEX_NDI8 ", tzero_ns: float, sample_rate_mhz: float, "
                "windows: list[tuple[float, float]], kinds: list[str], follow: " SONIVEX_FOLLOW
                " = None, threshold: float | None = None) -> list[numpy.typing.NDArray[typing.Any]]"),
        cscans_doc);
    m.def(
        "_frequency_cscan",
        [](const input_matrix<std::int8_t>& data, double tzero_ns, double sample_rate_mhz,
           double start_ns, double end_ns, const input_vector<double>& freqs_hz,
           const std::optional<follow_tuple>& follow) {
            // The single window is wrapped in a one-element list, so it takes the same path,
            // follow handling included, as the windows of _cscans.
            const gate_spec gate = gate_of({{start_ns, end_ns}}, follow);
            // The span borrows the buffer of freqs_hz, which lives until the call returns; an
            // array of length 0 gives an empty span.
            const std::span<const double> freqs(freqs_hz.data(), freqs_hz.shape(0));
            // The argument is evaluated first, so the lock is held again by the time owned_matrix
            // builds the NumPy array.
            return owned_matrix(without_gil([&] {
                return frequency_images(view_of(data), {tzero_ns, sample_rate_mhz}, gate, freqs);
            }));
        },
        nb::arg("data"), nb::arg("tzero_ns"), nb::arg("sample_rate_mhz"), nb::arg("start_ns"),
        nb::arg("end_ns"), nb::arg("freqs_hz"), nb::arg("follow") = nb::none(),
        nb::sig("def _frequency_cscan(data: " SONIVEX_NDI8 ", tzero_ns: float, sample_rate_mhz: "
                "float, start_ns: float, end_ns: float, freqs_hz: "
                "numpy.typing.NDArray[numpy.float64], follow: " SONIVEX_FOLLOW
                " = None) -> numpy.typing.NDArray[numpy.float32]"),
        frequency_doc);
}

}  // namespace sonivex::bindings
