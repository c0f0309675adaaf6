// The element type a .h5samd writer stores X in, as Python names it (NumPy's
// name of the type).
#pragma once

#include <stdexcept>
#include <string>

#include "sonivex/io/h5samd.hpp"

namespace sonivex::bindings {

inline float_storage storage_of(const std::string& dtype) {
    if (dtype == "float32") return float_storage::float32;
    if (dtype == "float16") return float_storage::float16;
    throw std::invalid_argument("dtype must be 'float32' or 'float16', got '" + dtype + "'");
}

inline const char* storage_name(float_storage s) {
    return s == float_storage::float16 ? "float16" : "float32";
}

}  // namespace sonivex::bindings
