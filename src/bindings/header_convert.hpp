// Conversions of a header's `extra` map to and from Python objects.
#pragma once

#include <nanobind/nanobind.h>

#include "sonivex/header.hpp"

namespace sonivex::bindings {

namespace nb = nanobind;

extra_map extra_from_python(nb::handle obj);
nb::typed<nb::dict, nb::str, nb::object> extra_to_python(const extra_map& extra);

}  // namespace sonivex::bindings
