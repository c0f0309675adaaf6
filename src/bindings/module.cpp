// Module entry of _sonivex: multi-phase initialisation (no sub-interpreters)
// and registration of every class and submodule in a fixed order.
#include "bindings.hpp"
#include "header_convert.hpp"

#include "sonivex/io/file_identity.hpp"
#include "sonivex/layout_error.hpp"

namespace nb = nanobind;
using namespace sonivex::bindings;

namespace {

// The two layout error types, made once per process (the module does not
// support sub-interpreters), referenced by the translator below.
PyObject* layout_error_type = nullptr;
// Each pointer keeps the reference returned when its type was created, and this code never
// releases it, so the translator can use both types even after the module's attributes are
// deleted.
PyObject* data_mismatch_error_type = nullptr;

// Raises `type(message)` with the attribute `problem`; when that cannot be
// done, the error of the failed attempt is left set instead.
void raise_with_problem(PyObject* type, const char* message, const char* problem) {
    // The call returns a new reference, which steal takes over. A null result means Python has
    // already set an error, for instance when the message is not valid UTF-8, so returning is
    // enough to report it.
    nb::object error = nb::steal(PyObject_CallFunction(type, "s", message));
    if (!error.is_valid()) return;
    if (PyObject_SetAttrString(error.ptr(), "problem", nb::str(problem).ptr()) != 0) return;
    // PyErr_SetObject takes its own reference, so `error` may drop its one on return.
    PyErr_SetObject(type, error.ptr());
}

// Rethrowing is how the stored exception's type is recovered. An exception that neither handler
// matches leaves this function, and nanobind then offers it to the next translator.
void translate_layout_errors(const std::exception_ptr& p, void*) {
    try {
        std::rethrow_exception(p);
    } catch (const sonivex::layout_error& e) {
        raise_with_problem(layout_error_type, e.what(), e.problem().c_str());
    } catch (const sonivex::data_mismatch_error& e) {
        raise_with_problem(data_mismatch_error_type, e.what(), sonivex::data_mismatch_error::problem);
    }
}

void bind_layout_errors(nb::module_& m) {
    // `problem` is also a class attribute, so that it shows in the stubs.
    nb::dict members;
    // Errors raised through raise_with_problem carry their own `problem`, which shadows this class
    // attribute. DataMismatchError inherits it, so it is created without a members dict.
    members["problem"] = nb::str("");
    layout_error_type = PyErr_NewExceptionWithDoc(
        "_sonivex.LayoutError",
        "A file that opens but lacks the layout its reader expects: a missing object, a matrix "
        "of another rank, a dataset of another type. A RuntimeError; ``problem`` describes what "
        "is wrong in words for people (\"its 'data' dataset is not 2-D\").",
        PyExc_RuntimeError, members.ptr());
    if (!layout_error_type) throw nb::python_error();
    // LayoutError must exist by now, as it is the first base. The lookup order becomes
    // DataMismatchError, LayoutError, RuntimeError, ValueError, Exception, so handlers for any of
    // these catch it.
    nb::object bases = nb::make_tuple(nb::handle(layout_error_type), nb::handle(PyExc_ValueError));
    data_mismatch_error_type = PyErr_NewExceptionWithDoc(
        "_sonivex.DataMismatchError",
        "Samples whose extents disagree with the header's grid and scan length (\"Data mismatch "
        "with header.\"), from a file or from memory: a LayoutError that is also a ValueError.",
        bases.ptr(), nullptr);
    if (!data_mismatch_error_type) throw nb::python_error();
    m.attr("LayoutError") = nb::handle(layout_error_type);
    m.attr("DataMismatchError") = nb::handle(data_mismatch_error_type);
    // Registered last, once both type pointers are known to be non-null, because the translator
    // uses them unchecked.
    nb::register_exception_translator(translate_layout_errors);
}

// Both a TypeError (OverflowError) and a RuntimeError: see conversion_error.
void bind_conversion_errors(nb::module_& m) {
    // nb::exception creates the Python type, adds it to the module and registers a translator for
    // the C++ type. It takes no docstring, so `__doc__` is assigned afterwards.
    nb::exception<conversion_error>(
        m, "ConversionError",
        nb::make_tuple(nb::handle(PyExc_TypeError), nb::handle(PyExc_RuntimeError)))
        .attr("__doc__") =
        "A header's ``extra`` that cannot be converted: not a dict or None, or a key that is not "
        "a str. A TypeError that is also a RuntimeError, so that handlers of either catch it.";
    // nanobind tries the newest translator first, so this one is asked before the one for
    // conversion_error.
    nb::exception<conversion_overflow_error>(
        m, "ConversionOverflowError",
        nb::make_tuple(nb::handle(PyExc_OverflowError), nb::handle(PyExc_RuntimeError)))
        .attr("__doc__") =
        "An integer value of a header's ``extra`` outside the signed 64-bit range. An "
        "OverflowError that is also a RuntimeError, so that handlers of either catch it.";
}

}  // namespace

// An exception that escapes any of these steps makes the import fail.
NB_MODULE(_sonivex, m) {
    m.doc() = "sonivex: native backend for Scanning Acoustic Microscopy (SAM) data processing.";
    bind_header(m);
    bind_labels(m);
    bind_scan(m);
    bind_dataset(m);
    nb::exception<sonivex::file_changed_error>(m, "FileChangedError", PyExc_RuntimeError)
        .attr("__doc__") =
        "A file changed on disk (rewritten in place, truncated, replaced) while a "
        "reader kept it open or between the passes of an operation; nothing read "
        "from the changed file is returned. Open the file again.";
    bind_layout_errors(m);
    bind_conversion_errors(m);

    nb::module_ preprocessing = m.def_submodule(
        "preprocessing",
        "Signal preprocessing primitives operating on (n_signals, scanlen) float32 arrays.\n\n"
        "Every function returns a freshly computed float32 array of the same shape as "
        "``data``.");
    // The binder gets the submodule, not `m`, so what it defines on its argument appears under
    // `_sonivex.preprocessing`.
    bind_preprocessing(preprocessing);
    nb::module_ utils = m.def_submodule("utils", "Utility functions for signal analysis.");
    bind_utils(utils);
    nb::module_ io = m.def_submodule("io", "Reading and writing .h5sam / .h5samd files.");
    bind_io(io);
    nb::module_ gates = m.def_submodule(
        "gates",
        "C-scan measures over time gates of int8 A-scans (the kernels of sonivex.Scan.cscans).");
    bind_gates(gates);
    nb::module_ regions = m.def_submodule(
        "regions", "Connected regions of boolean images (the kernel of sonivex.find_defects).");
    bind_regions(regions);
    // These last three binders receive the top-level module again.
    bind_simd(m);
    bind_threads(m);
    bind_reference(m);
}
