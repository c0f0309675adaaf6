// Registration entry points of the binding units, called in order by module.cpp.
#pragma once

#include <nanobind/nanobind.h>

#include "sonivex/io/file_identity.hpp"

namespace sonivex::bindings {

namespace nb = nanobind;

void bind_header(nb::module_& m);
void bind_labels(nb::module_& m);
void bind_scan(nb::module_& m);
void bind_dataset(nb::module_& m);
void bind_preprocessing(nb::module_& m);
void bind_utils(nb::module_& m);
void bind_io(nb::module_& m);
void bind_gates(nb::module_& m);
void bind_regions(nb::module_& m);
void bind_simd(nb::module_& m);
void bind_threads(nb::module_& m);
void bind_reference(nb::module_& m);
// (device, inode, size, mtime_ns), as os.stat gives them.
inline nb::tuple identity_tuple(const file_identity& i) {
    return nb::make_tuple(i.device, i.inode, i.size, i.mtime_ns);
}

// The out-of-core and distributed building blocks of the io submodule.
void bind_io_streaming(nb::module_& io);

}  // namespace sonivex::bindings
