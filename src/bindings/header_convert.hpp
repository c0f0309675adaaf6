// Conversions of a header's `extra` map to and from Python objects.
#pragma once

#include <nanobind/nanobind.h>

#include <stdexcept>

#include "sonivex/header.hpp"

namespace sonivex::bindings {

namespace nb = nanobind;

// A failed conversion of `extra`, raised in Python as ConversionError (a
// TypeError and a RuntimeError) and ConversionOverflowError (an OverflowError
// and a RuntimeError; module.cpp): these failures used to be bare failed casts,
// so callers written against their RuntimeError keep catching them.
struct conversion_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct conversion_overflow_error : std::overflow_error {
    using std::overflow_error::overflow_error;
};

extra_map extra_from_python(nb::handle obj);
nb::typed<nb::dict, nb::str, nb::object> extra_to_python(const extra_map& extra);

}  // namespace sonivex::bindings
