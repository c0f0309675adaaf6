// Functions of the _sonivex.utils submodule.
#include <span>

#include "bindings.hpp"
#include "numpy_convert.hpp"
#include "sonivex/dsp/spectral.hpp"
#include "sonivex/scan.hpp"

namespace sonivex::bindings {

namespace {

using vector_result = numpy_array<double>;

// The span borrows the array's memory and copies nothing, so it is valid only while v lives. The
// bindings below build it inside the call that holds the argument. A span has no stride, so the
// elements of v must lie next to each other.
std::span<const float> span_of(const input_vector<float>& v) {
    return {v.data(), static_cast<std::size_t>(v.shape(0))};
}

// Pearson kurtosis does not subtract 3, so normally distributed samples give about 3, where the
// Fisher form gives about 0.
constexpr const char* kurt_doc =
    "Kurtosis of each signal (rows of ``data``).\n"
    "\n"
    "Pearson kurtosis (bias-corrected = False, fisher = False), matching "
    "``scipy.stats.kurtosis(..., fisher=False)``.";

// With tzero 1.0, delta_t 0.5 and num 4 the axis is 1.0, 1.5, 2.0, 2.5: the last entry is tzero +
// (num - 1) * delta_t, not tzero + num * delta_t.
constexpr const char* time_index_doc =
    "Time axis ``tzero + i * delta_t`` for ``num`` samples.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "tzero : float\n"
    "    Time of the first sample.\n"
    "delta_t : float\n"
    "    Sample spacing.\n"
    "num : int\n"
    "    Number of samples.";

// By the numpy convention, 8 samples with d = 0.5 give 5 bins, 1 / (8 * 0.5) = 0.25 apart, from 0
// to 1.0.
constexpr const char* fft_spec_doc =
    "Magnitude spectrum and frequencies of a single signal.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "scan : ndarray (float32)\n"
    "    One signal.\n"
    "d : float, optional\n"
    "    Sample spacing (inverse of the sampling rate).\n"
    "\n"
    "Returns\n"
    "-------\n"
    "(magnitude, freqs) : tuple of ndarray\n"
    "    The magnitude spectrum and its frequency bins (numpy rfft/rfftfreq parity).";

constexpr const char* entropy_doc =
    "Spectral entropy per row of a PSD matrix.\n"
    "\n"
    "Normalised Shannon entropy along the last axis; silent rows return 0.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "psd : ndarray (float32)\n"
    "    PSD of shape (n_signals, n_freqs).\n"
    "base : float, optional\n"
    "    Logarithm base.";

// A row holding 1 and 4 has geometric mean 2 and arithmetic mean 2.5, so its flatness is 0.8; a
// row of equal positive values gives 1.
constexpr const char* flatness_doc =
    "Spectral flatness (geometric / arithmetic mean) per row of a PSD matrix.";

// With freqs 0, 10, 20 and a row 1, 1, 2 the result is (0 + 10 + 40) / 4 = 12.5. A silent row has
// no weight to divide by, hence its fixed value.
constexpr const char* centroid_doc =
    "Weighted mean frequency per row of a PSD matrix; silent rows return 0.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "freqs : ndarray (float32)\n"
    "    Frequency bins (n_freqs,).\n"
    "psd : ndarray (float32)\n"
    "    PSD of shape (n_signals, n_freqs).";

// With freqs 0, 10, 20, 30, a row 1, 2, 3, 4 and critical_freq 15, the result is (1 + 2) / 10 =
// 0.3.
constexpr const char* energy_ratio_doc =
    "Ratio of energy below ``critical_freq`` to the total energy per row.\n"
    "\n"
    "Rows with zero below-critical energy return 0.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "freqs : ndarray (float32)\n"
    "    Frequency bins (n_freqs,).\n"
    "psd : ndarray (float32)\n"
    "    PSD of shape (n_signals, n_freqs).\n"
    "critical_freq : float\n"
    "    Frequency separating the two energy bands.";

// The gate is half-open: start 2 and stop 5 cover samples 2, 3 and 4, and start equal to stop is
// outside the contract.
constexpr const char* gated_images_doc =
    "C-scan values of every row of an int8 matrix over the samples [start, stop).\n"
    "\n"
    "The values ``SAMScan.image`` gives for a scan of those samples, in the modes\n"
    "'max', 'absmax' and 'power', without copying them; the interpreter lock is\n"
    "released meanwhile.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data : ndarray (int8)\n"
    "    A-scans of shape (n_signals, n_samples), C-contiguous.\n"
    "start, stop : int\n"
    "    The gate, 0 <= start < stop <= n_samples.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "(max, absmax, power) : tuple of ndarray\n"
    "    int8, int8 and float32 arrays of shape (n_signals,).";

// These are macros because only string literals next to each other are joined by the compiler; a
// constexpr pointer could not be spliced into the nb::sig texts below.
#define SONIVEX_NDF32 "numpy.typing.NDArray[numpy.float32]"
#define SONIVEX_NDI8 "numpy.typing.NDArray[numpy.int8]"
#define SONIVEX_NDF64 "numpy.typing.NDArray[numpy.float64]"

}  // namespace

// Each nb::sig text replaces the signature nanobind would generate and is not checked against the
// lambda, so a change to an argument, default or return type has to be made in both places.
void bind_utils(nb::module_& m) {
    m.def(
        "kurt",
        [](const input_matrix<float>& data) -> vector_result {
            // The computation finishes before owned_vector runs, so the NumPy array is created
            // outside the without_gil callable. Capturing by reference is sound because the
            // callable is used within this statement.
            return owned_vector(without_gil([&] { return kurt(view_of(data)); }));
        },
        nb::arg("data"), nb::sig("def kurt(data: " SONIVEX_NDF32 ") -> " SONIVEX_NDF64), kurt_doc);
    m.def(
        "time_index",
        [](double tzero, double delta_t, std::uint64_t num) -> vector_result {
            // No array comes in here, and the computation runs with the interpreter lock held. As
            // num is unsigned, nanobind refuses a negative Python int before this line is reached.
            return owned_vector(time_index(tzero, delta_t, num));
        },
        nb::arg("tzero"), nb::arg("delta_t"), nb::arg("num"),
        nb::sig("def time_index(tzero: float, delta_t: float, num: int) -> " SONIVEX_NDF64),
        time_index_doc);
    m.def(
        "fft_spec",
        [](const input_vector<float>& scan, double d) -> nb::tuple {
            auto [mag, freqs] = without_gil([&] { return fft_spec(span_of(scan), d); });
            // Both names are lvalues, so std::move is needed to hand the results over rather than
            // offer them for copying.
            return nb::make_tuple(owned_vector(std::move(mag)), owned_vector(std::move(freqs)));
        },
        nb::arg("scan"), nb::arg("d") = 1.0,
        nb::sig("def fft_spec(scan: " SONIVEX_NDF32 ", d: float = 1.0) -> tuple[" SONIVEX_NDF64
                ", " SONIVEX_NDF64 "]"),
        fft_spec_doc);
    m.def(
        "spectral_entropy",
        [](const input_matrix<float>& psd, double base) -> vector_result {
            // The default base 2.0 measures entropy in bits. It is written both in nb::arg, which
            // takes effect, and in the signature text, which only documents it.
            return owned_vector(without_gil([&] { return spectral_entropy(view_of(psd), base); }));
        },
        nb::arg("psd"), nb::arg("base") = 2.0,
        nb::sig("def spectral_entropy(psd: " SONIVEX_NDF32 ", base: float = 2.0) -> " SONIVEX_NDF64),
        entropy_doc);
    m.def(
        "spectral_flatness",
        [](const input_matrix<float>& psd) -> vector_result {
            return owned_vector(without_gil([&] { return spectral_flatness(view_of(psd)); }));
        },
        nb::arg("psd"), nb::sig("def spectral_flatness(psd: " SONIVEX_NDF32 ") -> " SONIVEX_NDF64),
        flatness_doc);
    m.def(
        "spectral_centroid",
        [](const input_vector<float>& freqs, const input_matrix<float>& psd) -> vector_result {
            // Entry i of freqs belongs to column i of psd, so both must use the same bin order.
            return owned_vector(
                without_gil([&] { return spectral_centroid(span_of(freqs), view_of(psd)); }));
        },
        nb::arg("freqs"), nb::arg("psd"),
        nb::sig("def spectral_centroid(freqs: " SONIVEX_NDF32 ", psd: " SONIVEX_NDF32
                ") -> " SONIVEX_NDF64),
        centroid_doc);
    m.def(
        "spectral_energy_ratio",
        [](const input_vector<float>& freqs, const input_matrix<float>& psd,
           double critical_freq) -> vector_result {
            return owned_vector(without_gil(
                [&] { return spectral_energy_ratio(span_of(freqs), view_of(psd), critical_freq); }));
        },
        nb::arg("freqs"), nb::arg("psd"), nb::arg("critical_freq"),
        nb::sig("def spectral_energy_ratio(freqs: " SONIVEX_NDF32 ", psd: " SONIVEX_NDF32
                ", critical_freq: float) -> " SONIVEX_NDF64),
        energy_ratio_doc);
    // Additive: the viewer's C-scan passes (sonivex.viewer).
    m.def(
        "_gated_images",
        [](const input_matrix<std::int8_t>& data, std::uint64_t start, std::uint64_t stop) -> nb::tuple {
            // Declared outside the inner block so that the results outlive the scope in which the
            // lock is released.
            gated_images_result images;
            {
                // The destructor takes the lock back at the closing brace, also when an exception
                // leaves the block. The tuple below must stay after that brace, since it creates
                // Python objects.
                nb::gil_scoped_release unlocked;  // `data` is kept alive by the call
                images = gated_images(view_of(data), start, stop);
            }
            // Callers unpack by position, so this order has to match the signature text: int8 max,
            // int8 absmax, then float32 power.
            return nb::make_tuple(owned_vector(std::move(images.max)),
                                  owned_vector(std::move(images.absmax)),
                                  owned_vector(std::move(images.power)));
        },
        nb::arg("data"), nb::arg("start"), nb::arg("stop"),
        nb::sig("def _gated_images(data: " SONIVEX_NDI8 ", start: int, stop: int) -> tuple[" SONIVEX_NDI8
                ", " SONIVEX_NDI8 ", " SONIVEX_NDF32 "]"),
        gated_images_doc);
}

}  // namespace sonivex::bindings
