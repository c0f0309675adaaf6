// Private module functions that report and switch the instruction-set build of
// the row kernels (used by the tests and benchmarks; see the README).
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/vector.h>

#include "bindings.hpp"
#include "dsp/simd/row_kernels.hpp"

namespace sonivex::bindings {

void bind_simd(nb::module_& m) {
    // An unusable SONIVEX_SIMD value fails the import, not a later kernel call.
    simd::active();
    m.def("_simd_paths", &simd::available_paths,
          "Names of the instruction-set builds of the row kernels that this build contains and "
          "this CPU runs, the baseline first.");
    m.def(
        "_simd_path", [] { return std::string(simd::active().name); },
        "Name of the instruction-set build of the row kernels in use.");
    m.def("_set_simd_path", &simd::set_path, nb::arg("name"),
          "Use the named instruction-set build of the row kernels from now on ('auto': the widest "
          "this CPU runs). Raises ValueError for a name not in _simd_paths(). Results are the "
          "same on every path.");
}

}  // namespace sonivex::bindings
