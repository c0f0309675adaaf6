// Private module functions exposing the plain one-row filters that the
// interleaved row kernels must reproduce bit for bit (tests/test_iir.py holds
// every instruction-set path to them), and the decimator's rows before their
// conversion to int8.
#include <nanobind/stl/optional.h>

#include <optional>
#include <stdexcept>
#include <vector>

#include "bindings.hpp"
#include "numpy_convert.hpp"
#include "sonivex/dsp/iir.hpp"

namespace sonivex::bindings {

namespace {

// Both decimators call this before sizing their output with (cols + q - 1) / q, so q = 0 is
// refused before it could divide by zero. Python sees a ValueError.
void require_factor(std::size_t q) {
    if (q < 2) throw std::invalid_argument("decimate: q must be at least 2");
}

// preprocessing.lp (high None) or .bp, one row at a time through filter_tf.
matrix<float> butter_reference(matrix_view<float> x, double fs, double low, std::optional<double> high) {
    require_nonempty_rows(x.cols);
    // Only the presence of high decides the design: without it low is the single cutoff, with it
    // low and *high bound the pass band. An optional holding 0.0 still counts as present.
    const transfer_function tf =
        high ? butter_bandpass_design(low, *high, fs) : butter_lowpass_design(low, fs);
    matrix<float> out(x.rows, x.cols);
    std::vector<double> row(x.cols);
    for (std::uint64_t r = 0; r < x.rows; ++r) {
        for (std::uint64_t j = 0; j < x.cols; ++j) row[j] = x.row(r)[j];
        // Input and output are the same buffer, so filter_tf has to work in place. The row is
        // widened to double before this call and narrowed to float only after it, so the filter
        // never works on rounded float results.
        filter_tf(tf, row.data(), row.data(), row.size());
        for (std::uint64_t j = 0; j < x.cols; ++j) out.row(r)[j] = static_cast<float>(row[j]);
    }
    return out;
}

matrix<double> decimate_reference(matrix_view<std::int8_t> x, std::size_t q) {
    require_factor(q);
    // Division rounded up, one output per started group of q samples: 10 columns and q = 4 give 13
    // / 4 = 3. The copy below relies on decimate returning no more than that, as a longer y would
    // run into the next row.
    matrix<double> out(x.rows, (x.cols + q - 1) / q);
    std::vector<double> row(x.cols);
    for (std::uint64_t r = 0; r < x.rows; ++r) {
        for (std::uint64_t j = 0; j < x.cols; ++j) row[j] = x.row(r)[j];
        const std::vector<double> y = decimate(row.data(), row.size(), q);
        std::copy(y.begin(), y.end(), out.row(r));
    }
    return out;
}

matrix<double> decimate_fast(matrix_view<std::int8_t> x, std::size_t q) {
    require_factor(q);
    check_decimate_length(x.cols, q);
    matrix<double> out(x.rows, (x.cols + q - 1) / q);
    // The kernel gets the whole block at once, and its output has the shape that
    // decimate_reference gives, so the two can be compared element by element. With no rows the
    // call is skipped.
    if (x.rows > 0)
        decimate_rows(sos_cascade(decimator_sections(q)), x.base(), x.cols, x.rows, x.cols, q,
                      out.mutable_base());
    return out;
}

}  // namespace

void bind_reference(nb::module_& m) {
    m.def(
        "_butter_reference",
        [](const input_matrix<float>& data, double fs, double low, std::optional<double> high) {
            // There is no without_gil here: unlike the preprocessing functions, this loop holds
            // the interpreter lock throughout.
            return owned_matrix(butter_reference(view_of(data), fs, low, high));
        },
        nb::arg("data"), nb::arg("fs"), nb::arg("low"), nb::arg("high").none() = nb::none(),
        "preprocessing.lp(data, low, fs) (high None) or preprocessing.bp(data, low, high, fs), "
        "computed one row at a time by the plain transfer-function filter.");
    m.def(
        "_decimate_reference",
        [](const input_matrix<std::int8_t>& data, std::size_t q) {
            return owned_matrix(decimate_reference(view_of(data), q));
        },
        nb::arg("data"), nb::arg("q"),
        "Zero-phase decimation by q >= 2 of every int8 row, as float64, one row at a time by the "
        "plain forward-backward section filter.");
    m.def(
        "_decimate_rows",
        [](const input_matrix<std::int8_t>& data, std::size_t q) {
            return owned_matrix(decimate_fast(view_of(data), q));
        },
        nb::arg("data"), nb::arg("q"),
        "The same through the interleaved row kernel behind SAMScan's 'decimate' downsampling "
        "(before its conversion to int8).");
}

}  // namespace sonivex::bindings
