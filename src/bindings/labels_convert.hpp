// Conversions shared by every binding that exposes label operations
// (SAMLabels itself and the dataset's label delegations).
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <variant>

#include "numpy_convert.hpp"
#include "sonivex/labels.hpp"

namespace sonivex::bindings {

namespace nb = nanobind;

// An int (bool included) becomes a signed 64-bit integer, anything else must be
// a str; other keys or values fail with the binding library's cast error.
relabel_key relabel_key_from_python(nb::handle h);
relabel_mapping relabel_mapping_from_python(const nb::dict& mapping);

nb::typed<nb::dict, nb::str, int> class_distribution_to_python(const sam_labels& l);
numpy_array<float> one_hot_to_python(const sam_labels& l);
numpy_array<std::int8_t> binary_to_python(const sam_labels& l,
                                          const std::variant<std::int8_t, std::string>& positive);

}  // namespace sonivex::bindings
