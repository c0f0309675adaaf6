// SAMDataset members that reach into other subsystems: construction from
// scans, preprocessing of X, and the .h5samd file form.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "dataset_binding.hpp"
#include "progress_hooks.hpp"
#include "sonivex/dsp/dispatch.hpp"
#include "sonivex/io/h5samd.hpp"
#include "sonivex/scan.hpp"

namespace sonivex::bindings {

namespace {

// Attaches a constructor, in-place preprocessing and file functions to the Python class object
// that the caller passes in. Each lambda turns Python arguments into C++ values and hands the real
// work to library calls such as assemble_dataset, preprocess_dataset and read_h5samd. Construction
// first goes through dataset_from_scans, which gathers borrowed views of the scans, so the scans
// have to stay alive and unchanged until assembly returns. The docstrings here become the help
// text of the matching Python members.
constexpr const char* init_doc =
    "Build a dataset from a list of scans.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "handlers : sequence of SAMScan\n"
    "    One or more scans providing data, headers and labels.\n"
    "pad_value : float, optional\n"
    "    Value used to pad shorter scans to the common length.\n"
    "unsupervised : bool or None, optional\n"
    "    When True labels are discarded; when False labels are required.  None (default) "
    "auto-detects: supervised only when all scans are labeled.";

constexpr const char* preprocess_doc =
    "Apply a preprocessing strategy to ``X`` in place.\n"
    "\n"
    "Supported strategies: 'lp', 'bp', 'normalize' (mode max/zscore/minmax), 'savgol', "
    "'medfilt', 'gate', 'detrend', 'envelope' or 'moving_average'.  Only the parameters relevant "
    "to the chosen strategy are used.";

constexpr const char* convert_doc =
    "Convert multiple .h5sam files into a single .h5samd file.\n"
    "\n"
    "Reads headers and labels from all files first to pre-size the output, then streams signal "
    "data one file at a time to bound memory usage.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "input_paths : list of str\n"
    "    Paths to source .h5sam files.\n"
    "output_path : str\n"
    "    Destination .h5samd path; must end with .h5samd.\n"
    "pad_value : float, optional\n"
    "    Value used to pad shorter signals to the common max length.\n"
    "unsupervised : bool or None, optional\n"
    "    If None, auto-detected from whether any cube is labeled.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "SAMDataset\n"
    "    The converted dataset, loaded from ``output_path``.";

// The scans' samples are read in place: each scan is loaded (deferred data
// included), checked, and viewed rather than copied.
sam_dataset dataset_from_scans(const nb::sequence& handlers, float pad_value,
                               std::optional<bool> unsupervised) {
    // Two passes: handler types are all checked before any scan is loaded, so a wrong object at
    // the end of a long list raises TypeError before deferred data is read for the scans ahead of
    // it.
    std::vector<sam_scan*> scans;
    for (nb::handle h : handlers) {
        if (!nb::isinstance<sam_scan>(h))
            throw nb::type_error("SAMDataset(): every handler must be a SAMScan");
        // Casting to a reference yields the C++ object inside the Python instance, so
        // ensure_loaded below acts on the caller's own scan and not on a copy.
        scans.push_back(&nb::cast<sam_scan&>(h));
    }
    std::vector<cube_input> cubes;
    cubes.reserve(scans.size());
    for (sam_scan* s : scans) {
        // Has to run before s->data is dereferenced on the next line, because a deferred scan gets
        // its samples here.
        s->ensure_loaded();
        const matrix<std::int8_t>& samples = *s->data;
        // Each entry points into the scan for header and labels as well as samples, so nothing may
        // replace those members before assemble_dataset returns.
        cubes.push_back({samples.base(), samples.rows, samples.cols, &s->header, &s->samlabels});
    }
    // An empty sequence arrives here as an empty cubes vector and is passed on without a check. An
    // unset `unsupervised` is also passed on as it is, which leaves the auto-detection to
    // assemble_dataset.
    return assemble_dataset(cubes, pad_value, unsupervised);
}

}  // namespace

void bind_dataset_construction(dataset_class& cls) {
    using namespace nb::literals;
    cls.def(
        "__init__",
        [](sam_dataset* self, const nb::sequence& handlers, double pad_value,
           std::optional<bool> unsupervised) {
            // For __init__, nanobind supplies raw storage in self, so the dataset is built there
            // with placement new; assigning to *self would use an object that does not exist yet.
            // If dataset_from_scans throws, nothing has been constructed. The double from Python
            // is narrowed to float, so 0.1 becomes about 0.100000001.
            new (self) sam_dataset(
                dataset_from_scans(handlers, static_cast<float>(pad_value), unsupervised));
        },
        "handlers"_a, "pad_value"_a = 0.0, "unsupervised"_a.none() = nb::none(),
        nb::sig("def __init__(self, handlers: collections.abc.Sequence[SAMScan], pad_value: float "
                "= 0.0, unsupervised: bool | None = None) -> None"),
        init_doc);
}

void bind_dataset_processing(dataset_class& cls) {
    using namespace nb::literals;
    // The argument names further down are matched to the lambda's parameters by position. Swapping
    // two doubles in one list only, say cutoff_low and cutoff_high, would still compile but bind
    // the wrong values. The lengths and indices are unsigned, so a negative number is refused
    // during argument conversion.
    cls.def(
        "_preprocess",
        [](sam_dataset& d, const std::string& strategy, double cutoff, double cutoff_low,
           double cutoff_high, double fs, const std::string& mode, std::uint64_t window_length,
           std::uint64_t polyorder, std::uint64_t kernel_size, std::uint64_t start,
           std::uint64_t end, std::uint64_t window) {
            // Every field assigned below takes the Python-side value, so for Python callers the
            // defaults in the argument list win over any set in preprocess_options. Calling with
            // strategy 'normalize' and no mode therefore means 'minmax'.
            preprocess_options o;
            o.cutoff = cutoff;
            o.cutoff_low = cutoff_low;
            o.cutoff_high = cutoff_high;
            o.fs = fs;
            o.mode = mode;
            o.window_length = window_length;
            o.polyorder = polyorder;
            o.kernel_size = kernel_size;
            o.start = start;
            o.end = end;
            o.window = window;
            // The strategy name is passed on unchecked, and d refers to the dataset inside the
            // Python object, so the caller sees the changed X without a return value.
            preprocess_dataset(d, strategy, o);
        },
        "strategy"_a, "cutoff"_a = 0.0, "cutoff_low"_a = 0.0, "cutoff_high"_a = 0.0, "fs"_a = 0.0,
        "mode"_a = "minmax", "window_length"_a = 5, "polyorder"_a = 2, "kernel_size"_a = 3,
        "start"_a = 0, "end"_a = 0, "window"_a = 5, preprocess_doc);
}

void bind_dataset_storage(dataset_class& cls) {
    using namespace nb::literals;
    // kw_only makes progress a keyword argument: save(p, cb) raises TypeError, while save(p,
    // progress=cb) works. The hand-written signature has to be kept in step with the arguments.
    cls.def(
           "save",
           [](const sam_dataset& d, const std::string& path, std::optional<nb::callable> progress) {
               write_h5samd(path, d, python_progress(std::move(progress)));
           },
           "path"_a, nb::kw_only(), "progress"_a.none() = nb::none(),
           nb::sig("def save(self, path: str, *, progress: collections.abc.Callable[[int, int], "
                   "object] | None = None) -> None"),
           "Save the dataset to a .h5samd file.")
        .def_static(
            "load",
            [](const std::string& path, std::optional<nb::callable> progress) {
                return read_h5samd(path, python_progress(std::move(progress)));
            },
            "path"_a, nb::kw_only(), "progress"_a.none() = nb::none(),
            nb::sig("def load(path: str, *, progress: collections.abc.Callable[[int, int], "
                    "object] | None = None) -> SAMDataset"),
            "Load a dataset from a .h5samd file.")
        .def_static(
            "convert_from_paths",
            [](const std::vector<std::string>& input_paths, const std::string& output_path,
               double pad_value, std::optional<bool> unsupervised) {
                // Interruptible like the other long file operations.
                convert_h5sam_to_h5samd(input_paths, output_path, unsupervised,
                                        static_cast<float>(pad_value), python_progress({}));
                // The result is read back from the file just written, so it equals what
                // load(output_path) would return. If this read throws, nothing here removes the
                // output file.
                return read_h5samd(output_path, python_progress({}));
            },
            "input_paths"_a, "output_path"_a, "pad_value"_a = 0.0,
            "unsupervised"_a.none() = nb::none(),
            nb::sig("def convert_from_paths(input_paths: collections.abc.Sequence[str], "
                    "output_path: str, pad_value: float = 0.0, unsupervised: bool | None = None) "
                    "-> SAMDataset"),
            convert_doc);
}

}  // namespace sonivex::bindings
