// Functions of the _sonivex.preprocessing submodule.
#include <nanobind/stl/string.h>

#include "bindings.hpp"
#include "numpy_convert.hpp"
#include "sonivex/dsp/iir.hpp"
#include "sonivex/dsp/smoothing.hpp"
#include "sonivex/dsp/spectral.hpp"

namespace sonivex::bindings {

namespace {

using matrix_result = numpy_array<float>;

constexpr const char* lp_doc =
    "Butterworth low-pass filter.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data : ndarray (float32)\n"
    "    Signals of shape (n_signals, scanlen).\n"
    "cutoff : float\n"
    "    Cutoff frequency in Hz.\n"
    "fs : float\n"
    "    Sampling rate in Hz.";

constexpr const char* bp_doc =
    "Butterworth band-pass filter.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data : ndarray (float32)\n"
    "    Signals of shape (n_signals, scanlen).\n"
    "cutoff_low : float\n"
    "    Lower cutoff frequency in Hz.\n"
    "cutoff_high : float\n"
    "    Upper cutoff frequency in Hz.\n"
    "fs : float\n"
    "    Sampling rate in Hz.";

constexpr const char* savgol_doc =
    "Savitzky-Golay smoothing filter.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data : ndarray (float32)\n"
    "    Signals of shape (n_signals, scanlen).\n"
    "window_length : int, optional\n"
    "    Odd window length.\n"
    "polyorder : int, optional\n"
    "    Polynomial order.";

constexpr const char* medfilt_doc =
    "Median filter with an odd kernel size.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data : ndarray (float32)\n"
    "    Signals of shape (n_signals, scanlen).\n"
    "kernel_size : int, optional\n"
    "    Odd kernel size.";

constexpr const char* moving_average_doc =
    "Moving-average smoothing with the given window size.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data : ndarray (float32)\n"
    "    Signals of shape (n_signals, scanlen).\n"
    "window : int, optional\n"
    "    Window size in samples.";

constexpr const char* detrend_doc = "Remove a linear trend from every signal.";

constexpr const char* normalize_doc =
    "Normalize each signal with 'max', 'zscore' or 'minmax'.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data : ndarray (float32)\n"
    "    Signals of shape (n_signals, scanlen).\n"
    "mode : str, optional\n"
    "    One of 'max' (divide by the global maximum), 'zscore' (zero mean, unit variance) or "
    "'minmax' (scale to [0, 1]).";

constexpr const char* gate_doc =
    "Keep samples ``start..end`` of every signal (in place).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data : ndarray (float32)\n"
    "    Signals of shape (n_signals, scanlen).\n"
    "start : int, optional\n"
    "    First sample to keep.\n"
    "end : int, optional\n"
    "    Last sample to keep (exclusive); 0 means the full scan length.";

constexpr const char* envelope_doc = "Hilbert envelope of every signal.";

// A macro rather than a constant because the compiler joins only adjacent string literals: the
// pieces around it in each nb::sig call become one literal. A constexpr pointer could not be
// spliced in this way.
#define SONIVEX_NDF32 "numpy.typing.NDArray[numpy.float32]"

}  // namespace

// Each function bound here takes the same path: view_of wraps the input memory without a copy, the
// kernel builds a new matrix with the interpreter lock released, and owned_matrix hands that
// matrix to NumPy. owned_matrix has to stay outside the without_gil lambda, because it creates
// Python objects and needs the lock, which is held again once without_gil returns. The nb::sig
// texts are written by hand, so a changed argument or default must be changed there too.
void bind_preprocessing(nb::module_& m) {
    // The array argument is not marked noconvert, so nanobind may turn input of another dtype or
    // memory order into a temporary C-contiguous float32 array before the lambda runs. A float64
    // array is thus accepted, at the price of a copy and of float32 precision.
    m.def(
        "lp",
        [](const input_matrix<float>& data, double cutoff, double fs) -> matrix_result {
            // Capturing by reference works because without_gil runs the lambda before it returns,
            // while data, cutoff and fs are still alive. The other bindings rely on the same.
            return owned_matrix(without_gil([&] { return butter_lowpass(view_of(data), cutoff, fs); }));
        },
        nb::arg("data"), nb::arg("cutoff"), nb::arg("fs"),
        nb::sig("def lp(data: " SONIVEX_NDF32 ", cutoff: float, fs: float) -> " SONIVEX_NDF32), lp_doc);
    m.def(
        "bp",
        [](const input_matrix<float>& data, double cutoff_low, double cutoff_high,
           double fs) -> matrix_result {
            // Both cutoffs and fs are doubles, so swapping two of them would compile and quietly
            // give another filter. The order here is lower cutoff, upper cutoff, fs.
            return owned_matrix(without_gil(
                [&] { return butter_bandpass(view_of(data), cutoff_low, cutoff_high, fs); }));
        },
        nb::arg("data"), nb::arg("cutoff_low"), nb::arg("cutoff_high"), nb::arg("fs"),
        nb::sig("def bp(data: " SONIVEX_NDF32
                ", cutoff_low: float, cutoff_high: float, fs: float) -> " SONIVEX_NDF32),
        bp_doc);
    m.def(
        "savgol",
        [](const input_matrix<float>& data, std::uint64_t window_length,
           std::uint64_t polyorder) -> matrix_result {
            // Both counts are unsigned, so a negative Python int does not match the signature and
            // raises TypeError before the kernel runs. An even window is not caught in this
            // lambda; the values go to savgol as given.
            return owned_matrix(
                without_gil([&] { return savgol(view_of(data), window_length, polyorder); }));
        },
        nb::arg("data"), nb::arg("window_length") = 5, nb::arg("polyorder") = 2,
        nb::sig("def savgol(data: " SONIVEX_NDF32
                ", window_length: int = 5, polyorder: int = 2) -> " SONIVEX_NDF32),
        savgol_doc);
    m.def(
        "medfilt",
        [](const input_matrix<float>& data, std::uint64_t kernel_size) -> matrix_result {
            return owned_matrix(without_gil([&] { return medfilt(view_of(data), kernel_size); }));
        },
        nb::arg("data"), nb::arg("kernel_size") = 3,
        nb::sig("def medfilt(data: " SONIVEX_NDF32 ", kernel_size: int = 3) -> " SONIVEX_NDF32),
        medfilt_doc);
    m.def(
        "moving_average",
        [](const input_matrix<float>& data, std::uint64_t window) -> matrix_result {
            return owned_matrix(without_gil([&] { return moving_average(view_of(data), window); }));
        },
        nb::arg("data"), nb::arg("window") = 5,
        nb::sig("def moving_average(data: " SONIVEX_NDF32 ", window: int = 5) -> " SONIVEX_NDF32),
        moving_average_doc);
    m.def(
        "detrend",
        [](const input_matrix<float>& data) -> matrix_result {
            // If a kernel throws, the scoped release inside without_gil takes the lock back during
            // unwinding, before nanobind turns the C++ exception into a Python one.
            return owned_matrix(without_gil([&] { return detrend(view_of(data)); }));
        },
        nb::arg("data"), nb::sig("def detrend(data: " SONIVEX_NDF32 ") -> " SONIVEX_NDF32), detrend_doc);
    m.def(
        "normalize",
        [](const input_matrix<float>& data, const std::string& mode) -> matrix_result {
            // The string_view points into the std::string that nanobind made from the Python str.
            // That string belongs to the call, so reading it without the lock touches no Python
            // object.
            return owned_matrix(
                without_gil([&] { return normalize(view_of(data), std::string_view(mode)); }));
        },
        nb::arg("data"), nb::arg("mode") = "minmax",
        nb::sig("def normalize(data: " SONIVEX_NDF32 ", mode: str = 'minmax') -> " SONIVEX_NDF32),
        normalize_doc);
    m.def(
        "gate",
        [](const input_matrix<float>& data, std::uint64_t start, std::uint64_t end) -> matrix_result {
            // Being unsigned, start and end cannot express Python's positions from the end: end=-1
            // raises TypeError instead of meaning the last sample.
            return owned_matrix(without_gil([&] { return gate(view_of(data), start, end); }));
        },
        nb::arg("data"), nb::arg("start") = 0, nb::arg("end") = 0,
        nb::sig("def gate(data: " SONIVEX_NDF32 ", start: int = 0, end: int = 0) -> " SONIVEX_NDF32),
        gate_doc);
    m.def(
        "envelope",
        [](const input_matrix<float>& data) -> matrix_result {
            return owned_matrix(without_gil([&] { return envelope(view_of(data)); }));
        },
        nb::arg("data"), nb::sig("def envelope(data: " SONIVEX_NDF32 ") -> " SONIVEX_NDF32),
        envelope_doc);
}

}  // namespace sonivex::bindings
