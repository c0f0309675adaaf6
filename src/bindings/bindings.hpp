// Registration entry points of the binding units, called in order by module.cpp.
#pragma once

#include <nanobind/nanobind.h>

namespace sonivex::bindings {

namespace nb = nanobind;

void bind_header(nb::module_& m);
void bind_labels(nb::module_& m);
void bind_scan(nb::module_& m);
void bind_dataset(nb::module_& m);
void bind_preprocessing(nb::module_& m);
void bind_utils(nb::module_& m);
void bind_io(nb::module_& m);
void bind_simd(nb::module_& m);
void bind_reference(nb::module_& m);
// The out-of-core and distributed building blocks of the io submodule.
void bind_io_streaming(nb::module_& io);

}  // namespace sonivex::bindings
