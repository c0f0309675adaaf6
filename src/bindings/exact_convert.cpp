// The value check behind exact_array (exact_convert.hpp), done with NumPy on
// the caller's array before anything is converted.
#include "exact_convert.hpp"

#include <nanobind/stl/string.h>

#include <stdexcept>
#include <string>

namespace sonivex::bindings {

// Tests with NumPy whether a whole array fits an integer type without loss, and throws if it does
// not. The dtype kind selects the test; the integer and float branches build a boolean mask,
// `bad`, which the shared tail turns into an error message. exact_array::checked calls it before
// converting, because the loss could not be seen afterwards.
void require_exact_conversion(nb::handle source, const char* target, std::int64_t lo, std::int64_t hi,
                              const char* name) {
    nb::object numpy = nb::module_::import_("numpy");
    nb::object a = numpy.attr("asarray")(source);
    nb::object dtype = a.attr("dtype");
    const std::string kind = nb::cast<std::string>(dtype.attr("kind"));
    const std::string from = nb::cast<std::string>(dtype.attr("name"));
    nb::object bad;
    if (kind == "b") {
        return;
    } else if (kind == "i" || kind == "u") {
        bad = numpy.attr("logical_or")(numpy.attr("less")(a, nb::int_(lo)),
                                       numpy.attr("greater")(a, nb::int_(hi)));
    } else if (kind == "f") {
        // Compared in at least double precision, where the bounds are exact
        // (hi + 1 is a power of two).
        if (nb::cast<std::int64_t>(dtype.attr("itemsize")) < 8)
            a = a.attr("astype")(numpy.attr("float64"));
        const double below = static_cast<double>(lo);
        // The upper bound is exclusive because the int64 maximum, 2^63 - 1, has no exact double,
        // whereas 2^63 does. For int8 it is 128.0, so 127.0 passes and 128.0 fails.
        const double above = static_cast<double>(hi) + 1.0;
        bad = numpy.attr("logical_not")(numpy.attr("isfinite")(a));
        // Infinity equals its own trunc, so only the isfinite mask above catches it; 1.5 is caught
        // here, since trunc gives 1.0.
        bad = numpy.attr("logical_or")(bad, numpy.attr("not_equal")(numpy.attr("trunc")(a), a));
        bad = numpy.attr("logical_or")(bad, numpy.attr("less")(a, below));
        bad = numpy.attr("logical_or")(bad, numpy.attr("greater_equal")(a, above));
    } else {
        throw std::invalid_argument(std::string(name) + ": cannot convert " + from + " to " + target);
    }
    nb::object offending = numpy.attr("flatnonzero")(bad);
    if (nb::len(offending) == 0) return;
    nb::object first = offending[0];
    // flatnonzero and flat both count in row-major order, so the index fits an array of any shape.
    nb::object value = a.attr("flat")[first].attr("item")();
    throw std::invalid_argument(
        std::string(name) + ": cannot convert " + from + " to " + target +
        " exactly (first offending value: " + nb::cast<std::string>(nb::repr(value)) + ")");
}

}  // namespace sonivex::bindings
