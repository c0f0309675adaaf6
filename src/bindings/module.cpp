// Module entry of _sonivex: multi-phase initialisation (no sub-interpreters)
// and registration of every class and submodule in a fixed order.
#include "bindings.hpp"

#include "sonivex/io/file_identity.hpp"

namespace nb = nanobind;
using namespace sonivex::bindings;

NB_MODULE(_sonivex, m) {
    m.doc() = "sonivex: native backend for Scanning Acoustic Microscopy (SAM) data processing.";
    bind_header(m);
    bind_labels(m);
    bind_scan(m);
    bind_dataset(m);
    nb::exception<sonivex::file_changed_error>(m, "FileChangedError", PyExc_RuntimeError)
        .attr("__doc__") = "A file changed on disk (rewritten in place, truncated, replaced) while a "
                           "reader kept it open or between the passes of an operation; nothing read "
                           "from the changed file is returned. Open the file again.";

    nb::module_ preprocessing = m.def_submodule(
        "preprocessing",
        "Signal preprocessing primitives operating on (n_signals, scanlen) float32 arrays.\n\n"
        "Every function returns a freshly computed float32 array of the same shape as "
        "``data``.");
    bind_preprocessing(preprocessing);
    nb::module_ utils = m.def_submodule("utils", "Utility functions for signal analysis.");
    bind_utils(utils);
    nb::module_ io = m.def_submodule("io", "Reading and writing .h5sam / .h5samd files.");
    bind_io(io);
    nb::module_ gates = m.def_submodule(
        "gates", "C-scan measures over time gates of int8 A-scans (the kernels of sonivex.Scan.cscans).");
    bind_gates(gates);
    bind_simd(m);
    bind_threads(m);
    bind_reference(m);
}
