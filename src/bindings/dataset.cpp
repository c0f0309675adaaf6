// Python face of sam_dataset: SAMDataset (construction from scans, the
// matrices and bookkeeping, preprocessing of X, the .h5samd file form).
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>
#include <nanobind/stl/vector.h>

#include <array>
#include <cstring>

#include "bindings.hpp"
#include "exact_convert.hpp"
#include "labels_convert.hpp"
#include "numpy_convert.hpp"
#include "physics_convert.hpp"
#include "pickling.hpp"
#include "progress_hooks.hpp"
#include "sonivex/dataset.hpp"
#include "sonivex/dsp/dispatch.hpp"
#include "sonivex/io/h5samd.hpp"
#include "sonivex/scan.hpp"

namespace sonivex::bindings {

using dataset_class = nb::class_<sam_dataset>;

namespace {

constexpr const char* class_doc =
    "Collection of SAM A-scans pooled from one or more scan cubes, ready for batching, "
    "splitting, preprocessing and supervised or unsupervised learning.\n"
    "\n"
    "Signals are padded to a common length, spatial provenance is tracked per row, and labels "
    "are merged across cubes.  The dataset serializes as a single .h5samd file.\n"
    "\n"
    "Attributes\n"
    "----------\n"
    "X : numpy.ndarray\n"
    "    Padded and concatenated signals of shape (num_samples, max_scanlen).\n"
    "spatial : numpy.recarray\n"
    "    Structured array with fields ``idx`` (source cube), ``x`` (column position in mm) and "
    "``y`` (row position in mm).\n"
    "labels : SAMLabels or None\n"
    "    Label metadata; None when unsupervised.\n"
    "Z : numpy.ndarray or None\n"
    "    Feature matrix built by the transform step; None until set.\n"
    "V : numpy.ndarray or None\n"
    "    Optional per-sample coordinates for visualization; None until set.\n"
    "unsupervised : bool\n"
    "    When True there are no labels and batches yield ``(X, spatial)`` instead of "
    "``(X, y, spatial)``.\n"
    "\n"
    "Call ``preprocess`` and ``transform`` to prepare the data for learning.";

// A zero-copy view of a dataset matrix. It holds the dataset object and the
// matrix buffer, so it stays valid even after the dataset replaces the matrix
// (preprocessing, Z/V setters).
nb::object zero_copy_view(nb::handle dataset, const shared_matrix& m) {
    // `m` is dereferenced here for the data pointer and both extents, so it must not be null. Z
    // and V, which can be unset, therefore come through optional_view. The view has shape (rows,
    // cols) and starts at the first element.
    return shared_view<float, 2>(dataset, m, m->data.data(),
                                 {static_cast<std::size_t>(m->rows), static_cast<std::size_t>(m->cols)})
        .cast();
}

// Turns a null matrix pointer into None and passes every other one to zero_copy_view. A null
// pointer is how an unset Z or V is stored, and copy_matrix produces it from an absent value, so
// assigning None and reading the property back gives None.
nb::object optional_view(nb::handle self, const shared_matrix& m) {
    return m ? zero_copy_view(self, m) : nb::none();
}

// Makes new storage on each call instead of writing into the matrix it will replace. The Z and V
// setters and set_dataset_state just assign the returned pointer: arrays handed out earlier keep
// the old buffer, and the dataset does not depend on the caller's array afterwards. An absent
// value gives a null pointer.
shared_matrix copy_matrix(const std::optional<input_matrix<float>>& value) {
    if (!value) return nullptr;
    auto m = std::make_shared<matrix<float>>(value->shape(0), value->shape(1));
    // The elements go over in one block, which relies on both sides storing their rows back to
    // back in the same order; a 3 x 4 input copies 12 * 4 = 48 bytes. A matrix with no elements
    // skips the call, because memcpy may not be given a null pointer even for zero bytes.
    if (m->size() != 0) std::memcpy(m->data.data(), value->data(), m->size() * sizeof(float));
    return m;
}

using index_input = std::variant<std::vector<std::int64_t>, exact_array<std::int64_t>>;

// Brings both accepted forms of an index property to one vector that the dataset can own. A list
// arrives already converted and is copied; an array goes through checked() first, with `name`
// passed along to say which property is meant.
std::vector<std::int64_t> indices_from(const index_input& value, const char* name) {
    if (const auto* v = std::get_if<std::vector<std::int64_t>>(&value)) return *v;
    const auto a = std::get<1>(value).checked(name);
    // The range constructor copies the array's elements, so the result stays valid when the caller
    // later changes or frees the array.
    return std::vector<std::int64_t>(a.data(), a.data() + a.size());
}

// The reference points into the Python object and does not keep it alive, so it may be used just
// as long as `self` is held by someone else. The matrix getters and dataset_state need both forms:
// the handle as an owner or for its attributes, the reference for the fields.
sam_dataset& native(nb::handle self) { return nb::cast<sam_dataset&>(self); }

// Declared ahead because bind_dataset calls it before its definition at the end of the file. Both
// unnamed namespaces in this file are the same one, so declaration and definition match.
void bind_dataset_pickling(dataset_class& cls);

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
sam_dataset dataset_from_scans(const nb::sequence& items, float pad_value,
                               std::optional<bool> unsupervised) {
    // Borrowed pointers into the Python scan objects. They own nothing, so `items` has to keep its
    // scans alive until assemble_dataset has returned.
    std::vector<sam_scan*> scans;
    for (nb::handle h : items) {
        // All items are type-checked in this first loop, before the second loop loads any samples.
        // A wrong item at the end of a long list thus fails at once, and with a message that names
        // the constructor.
        if (!nb::isinstance<sam_scan>(h))
            throw nb::type_error("SAMDataset(): every handler must be a SAMScan");
        scans.push_back(&nb::cast<sam_scan&>(h));
    }
    // One entry per scan, in the order of `items`. The entries hold addresses of samples, headers
    // and labels that stay inside the scans.
    std::vector<cube_input> cubes;
    cubes.reserve(scans.size());
    for (sam_scan* s : scans) {
        // Loading has to come before the address is taken: a deferred scan gets its matrix here,
        // and a pointer read earlier would not point at those samples. If a load throws, the scans
        // already loaded stay loaded and no dataset is built.
        s->ensure_loaded();
        const matrix<std::int8_t>& samples = *s->data;
        // The braces fill cube_input by position: sample pointer, row count, column count, header,
        // labels. No sample is copied, so the scan must not be given a new matrix while `cubes` is
        // in use.
        cubes.push_back({samples.base(), samples.rows, samples.cols, &s->header, &s->samlabels});
    }
    return assemble_dataset(cubes, pad_value, unsupervised);
}

// Construction from scans.
void bind_dataset_construction(dataset_class& cls) {
    using namespace nb::literals;
    // Adds the overload that needs `handlers`; the call without arguments is served by the
    // nb::init<>() registered just before this function runs. `pad_value` arrives as a double so
    // that checked_pad_value sees it before narrowing: 1e39 lies above the float32 maximum of
    // about 3.4e38 and is refused instead of turning into infinity.
    cls.def(
        "__init__",
        [](sam_dataset* self, const nb::sequence& scans, double pad_value,
           std::optional<bool> unsupervised) {
            // nanobind passes `self` as raw memory for an `__init__` like this one, so the object
            // is constructed in place and not assigned to. The arguments are evaluated first; if
            // the padding value or a scan is refused, nothing has been constructed there.
            new (self)
                sam_dataset(dataset_from_scans(scans, checked_pad_value(pad_value), unsupervised));
        },
        "handlers"_a, "pad_value"_a = 0.0, "unsupervised"_a.none() = nb::none(),
        nb::sig("def __init__(self, handlers: collections.abc.Sequence[SAMScan], pad_value: float "
                "= 0.0, unsupervised: bool | None = None) -> None"),
        init_doc);
}

void bind_dataset_processing(dataset_class& cls) {
    using namespace nb::literals;
    // nanobind pairs the names below with the lambda's parameters by position, after the dataset
    // itself. Several neighbours share a type (four doubles in a row, then runs of unsigned
    // integers), so swapping two names would still compile and silently exchange their values.
    cls.def(
        "_preprocess",
        [](sam_dataset& d, const std::string& strategy, double cutoff, double cutoff_low,
           double cutoff_high, double fs, const std::string& mode, std::uint64_t window_length,
           std::uint64_t polyorder, std::uint64_t kernel_size, std::uint64_t start, std::uint64_t end,
           std::uint64_t window) {
            // Every parameter is copied into the options whatever the strategy is, and the choice
            // of which ones count is left to preprocess_dataset. A new option needs a lambda
            // parameter, an assignment here and a named default below.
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
            // Works on the dataset it is given and returns nothing, so Python code sees the result
            // by reading `X` again.
            preprocess_dataset(d, strategy, o);
        },
        "strategy"_a, "cutoff"_a = 0.0, "cutoff_low"_a = 0.0, "cutoff_high"_a = 0.0, "fs"_a = 0.0,
        "mode"_a = "minmax", "window_length"_a = 5, "polyorder"_a = 2, "kernel_size"_a = 3,
        "start"_a = 0, "end"_a = 0, "window"_a = 5, preprocess_doc);
}

void bind_dataset_storage(dataset_class& cls) {
    using namespace nb::literals;
    cls.def(
           "save",
           [](const sam_dataset& d, const std::string& path, std::optional<nb::callable> progress) {
               // python_progress is called even when no callback was given, so write_h5samd gets a
               // progress object in both cases and needs no separate path for a silent save.
               write_h5samd(path, d, python_progress(std::move(progress)));
           },
           "path"_a, nb::kw_only(), "progress"_a.none() = nb::none(),
           nb::sig("def save(self, path: str, *, progress: collections.abc.Callable[[int, int], "
                   "object] | None = None) -> None"),
           "Save the dataset to a .h5samd file.")
        .def(
            "_save",
            [](const sam_dataset& d, const std::string& path, std::optional<physics_tuple> physics,
               std::optional<nb::callable> progress) {
                // The tuple is converted before write_h5samd is entered, so a conversion that
                // throws does so before any writing starts. The result is kept in a local because
                // physics_pointer(p) is used throughout the write that follows.
                const std::optional<dataset_physics> p = physics_from(std::move(physics));
                write_h5samd(path, d, python_progress(std::move(progress)), physics_pointer(p));
            },
            "path"_a, "physics"_a.none(), nb::kw_only(), "progress"_a.none() = nb::none(),
            nb::sig("def _save(self, path: str, physics: " SONIVEX_PHYSICS_TYPE " | None, *, progress: "
                    "collections.abc.Callable[[int, int], object] | None = None) -> None"),
            "``save`` that also writes the cubes' physics (one entry per cube) after everything else.")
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
                                        checked_pad_value(pad_value), python_progress({}));
                // The result is read back from the finished file, so it holds what was stored and
                // not leftovers of the conversion. Reading is a second operation with its own
                // progress object. In the conversion call above, `unsupervised` comes before the
                // padding value, the reverse of the Python signature.
                return read_h5samd(output_path, python_progress({}));
            },
            "input_paths"_a, "output_path"_a, "pad_value"_a = 0.0, "unsupervised"_a.none() = nb::none(),
            nb::sig("def convert_from_paths(input_paths: collections.abc.Sequence[str], "
                    "output_path: str, pad_value: float = 0.0, unsupervised: bool | None = None) "
                    "-> SAMDataset"),
            convert_doc);
}

}  // namespace

// Registers SAMDataset on `m` and attaches all of its methods to the one class object. The matrix
// properties X, Z and V give views into the dataset, while the index properties, `spatial` and the
// get_cube methods return arrays that own their elements, so writing to those leaves the dataset
// as it was.
void bind_dataset(nb::module_& m) {
    using namespace nb::literals;
    nb::class_<sam_dataset> cls(m, "SAMDataset", class_doc);
    // Serves SAMDataset() without arguments. Unpickling does not rely on it, since
    // set_dataset_state constructs the object itself.
    cls.def(nb::init<>());
    bind_dataset_construction(cls);
    // The getter takes the Python handle, not a sam_dataset reference, because zero_copy_view
    // needs the object itself to keep it alive for as long as the array exists.
    cls.def_prop_ro(
           "X", [](nb::handle self) { return zero_copy_view(self, native(self).X); },
           nb::sig("def X(self) -> numpy.typing.NDArray[numpy.float32]"),
           "Signal matrix (num_samples, maxlen) float32.")
        .def_prop_ro(
            "labels", [](sam_dataset& d) -> sam_labels* { return d.labels ? &*d.labels : nullptr; },
            nb::rv_policy::reference_internal, nb::sig("def labels(self) -> SAMLabels | None"),
            "Merged labels, or None for unsupervised datasets.")
        .def_prop_rw(
            "Z", [](nb::handle self) { return optional_view(self, native(self).Z); },
            [](sam_dataset& d, std::optional<input_matrix<float>> value) { d.Z = copy_matrix(value); },
            nb::for_setter(nb::arg("value").none()),
            nb::for_getter(nb::sig("def Z(self) -> numpy.typing.NDArray[numpy.float32] | None")),
            "Transformed feature matrix (float32), or None.")
        .def_prop_rw(
            "V", [](nb::handle self) { return optional_view(self, native(self).V); },
            [](sam_dataset& d, std::optional<input_matrix<float>> value) { d.V = copy_matrix(value); },
            nb::for_setter(nb::arg("value").none()),
            nb::for_getter(nb::sig("def V(self) -> numpy.typing.NDArray[numpy.float32] | None")),
            "Optional extra per-sample vectors (num_samples, features) float32, or None.")
        .def_prop_ro(
            "unsupervised", [](const sam_dataset& d) { return d.unsupervised; },
            "Whether the dataset carries no labels.")
        .def_prop_ro(
            "pad_value", [](const sam_dataset& d) { return static_cast<double>(d.pad_value); },
            "Value used to pad shorter scans.")
        .def_prop_ro("num_samples", &sam_dataset::num_samples,
                     "Total number of signals across all cubes.")
        .def_prop_ro(
            "num_features",
            [](const sam_dataset& d) -> std::optional<std::uint64_t> {
                // An unset Z is a null pointer, so it is tested before its column count is read;
                // nullopt becomes None in Python.
                if (!d.Z) return std::nullopt;
                return d.Z->cols;
            },
            nb::sig("def num_features(self) -> int | None"),
            "Number of columns of ``Z``, or None if not set.")
        .def_prop_ro("maxlen", &sam_dataset::maxlen, "Common (padded) scan length of ``X``.")
        .def_prop_ro(
            "num_classes", [](const sam_dataset& d) { return d.require_labels().num_classes(); },
            "Number of labeled classes.")
        .def_prop_ro(
            "cube_shapes", [](const sam_dataset& d) { return d.cube_shapes; },
            "Spatial shape ``(nlines, cols)`` of each cube.")
        .def_prop_ro(
            "cube_resolutions", [](const sam_dataset& d) { return d.cube_resolutions; },
            "Lateral resolution (um/pixel) of each cube.")
        .def_prop_ro(
            "scanlens", [](const sam_dataset& d) { return d.scanlens; },
            "Original scan length of each cube.")
        .def_prop_rw(
            "train_indices",
            [](const sam_dataset& d) {
                // The copy gives the array elements of its own. An array over the member vector
                // would be left dangling as soon as an assignment to `train_indices` freed the old
                // buffer.
                return owned_vector(std::vector<std::int64_t>(d.train_indices));
            },
            [](sam_dataset& d, const index_input& v) {
                // Replaces the whole vector. The conversion finishes before the assignment, so
                // input that is refused leaves the previous indices in place.
                d.train_indices = indices_from(v, "train_indices");
            },
            nb::for_getter(nb::rv_policy::move),
            "Row indices of ``X`` used for training.  Returns a fresh copy: in-place numpy "
            "mutation is not persisted.")
        .def_prop_rw(
            "test_indices",
            [](const sam_dataset& d) { return owned_vector(std::vector<std::int64_t>(d.test_indices)); },
            [](sam_dataset& d, const index_input& v) {
                d.test_indices = indices_from(v, "test_indices");
            },
            nb::for_getter(nb::rv_policy::move),
            "Row indices of ``X`` used for testing.  Returns a fresh copy: in-place numpy "
            "mutation is not persisted.")
        .def_rw("shuffled", &sam_dataset::shuffled,
                "Whether the last split randomized the sample indices (informational; reset to "
                "False on load).")
        .def_prop_ro(
            "spatial",
            [](const sam_dataset& d) {
                // The records come back as three separate vectors, and each is moved into its
                // array below, so the columns are not copied on the way to NumPy.
                spatial_records r = d.spatial();
                nb::object numpy = nb::module_::import_("numpy");
                nb::list arrays;
                arrays.append(owned_vector(std::move(r.idx)));
                arrays.append(owned_vector(std::move(r.x)));
                arrays.append(owned_vector(std::move(r.y)));
                // fromarrays matches names to arrays by position, so the order of the three
                // appends has to stay idx, x, y. It copies the columns into a new record array,
                // which is independent of the dataset.
                return numpy.attr("rec").attr("fromarrays")(arrays, "names"_a = "idx,x,y");
            },
            nb::sig("def spatial(self) -> numpy.recarray"),
            "Recarray with fields ``idx`` (cube id), ``x`` and ``y`` (position in mm) per signal.")
        .def_prop_ro(
            "dataset_label_names", [](const sam_dataset& d) { return d.require_labels().label_names; },
            "The list of class label names (requires labels).")
        .def_prop_ro(
            "handler_ids", [](const sam_dataset& d) { return owned_vector(d.spatial(false).idx); },
            nb::rv_policy::move, nb::sig("def handler_ids(self) -> numpy.typing.NDArray[numpy.int32]"),
            "Cube id of each signal (int32).")
        .def_prop_ro(
            "cube_counts",
            [](const sam_dataset& d) -> nb::typed<nb::dict, int, int> {
                nb::dict counts;
                // The keys are positions in cube_shapes. Shapes (10, 20) and (5, 4) give {0: 200,
                // 1: 20}. The first factor is widened before the multiplication, since the product
                // of two 32-bit extents can exceed their type: 50000 x 50000 is 2,500,000,000,
                // above the limit of 2,147,483,647.
                for (std::size_t k = 0; k < d.cube_shapes.size(); ++k)
                    counts[nb::int_(k)] =
                        static_cast<std::int64_t>(d.cube_shapes[k].first) * d.cube_shapes[k].second;
                return counts;
            },
            "Number of signals per cube id.")
        .def("copy", &sam_dataset::copy, "Return a deep copy of the dataset.")
        .def(
            "get_cube_X",
            [](const sam_dataset& d, std::int32_t idx) { return owned_cube(d.cube_of(*d.X, idx)); },
            "idx"_a, nb::sig("def get_cube_X(self, idx: int) -> numpy.typing.NDArray[numpy.float32]"),
            "Cube ``idx`` as a (nlines, cols, scanlen) float32 array.")
        .def(
            "get_cube_Z",
            [](const sam_dataset& d, std::int32_t idx) {
                // Tested before `*d.Z` is formed, since an unset Z is a null pointer; Python gets
                // a RuntimeError.
                if (!d.Z) throw std::runtime_error("Z has not been built yet.");
                return owned_cube(d.cube_of(*d.Z, idx));
            },
            "idx"_a, nb::sig("def get_cube_Z(self, idx: int) -> numpy.typing.NDArray[numpy.float32]"),
            "Cube ``idx`` of the transformed features ``Z``.")
        .def(
            "get_cube_V",
            [](const sam_dataset& d, std::int32_t idx) {
                // V can be unset independently of Z, so it has its own test before the
                // dereference.
                if (!d.V) throw std::runtime_error("V has not been set.");
                return owned_cube(d.cube_of(*d.V, idx));
            },
            "idx"_a, nb::sig("def get_cube_V(self, idx: int) -> numpy.typing.NDArray[numpy.float32]"),
            "Cube ``idx`` of the extra per-sample vectors ``V``.")
        .def(
            "get_cube_labels",
            [](const sam_dataset& d, std::int32_t idx) { return owned_matrix(d.cube_labels(idx)); },
            "idx"_a, nb::sig("def get_cube_labels(self, idx: int) -> numpy.typing.NDArray[numpy.int8]"),
            "Cube ``idx`` labels as a (nlines, cols) int8 array.")
        .def(
            "class_distribution",
            [](const sam_dataset& d) { return class_distribution_to_python(d.require_labels()); },
            "Counts of each label name across the dataset (requires labels).")
        .def(
            "to_binary",
            [](const sam_dataset& d, const std::variant<std::int8_t, std::string>& positive) {
                // `positive` still holds whichever form the caller used. An integer outside
                // -128..127 fits neither alternative of the variant, so nanobind refuses the call
                // before this line.
                return binary_to_python(d.require_labels(), positive);
            },
            "positive_label"_a,
            nb::sig("def to_binary(self, positive_label: int | str) -> "
                    "numpy.typing.NDArray[numpy.int8]"),
            "Binary labels: 1 for the positive class, 0 for healthy, -1 for unlabeled.  Accepts "
            "a numeric value or a name.")
        .def(
            "to_one_hot", [](const sam_dataset& d) { return one_hot_to_python(d.require_labels()); },
            nb::sig("def to_one_hot(self) -> numpy.typing.NDArray[numpy.float32]"),
            "One-hot matrix (num_samples, num_classes) float32.")
        .def(
            "_relabel",
            [](sam_dataset& d, const nb::dict& mapping) {
                // The whole mapping is converted before relabel is called, so a bad key or value
                // anywhere in the dict raises while the labels are still untouched.
                relabel_mapping converted = relabel_mapping_from_python(mapping);
                relabel(d.require_labels(), converted);
            },
            nb::sig("def _relabel(self, mapping: dict[int | str, int | str], /) -> None"),
            "Remap the dataset labels according to ``mapping``.");
    // These three calls register different method names, so their order among themselves does not
    // matter.
    bind_dataset_processing(cls);
    bind_dataset_storage(cls);
    bind_dataset_pickling(cls);
}

// ---------------------------------------------------------------------------
// Pickling (also behind copy.copy and copy.deepcopy): every field, the
// matrices read through their views, restored as they were.
namespace {

// Stored as item 0 of the state and handed to require_state on the way back. A change in the
// meaning or order of the items needs a new number here, together with matching edits in
// dataset_state and set_dataset_state.
constexpr int dataset_state_version = 1;

// The position of each item is the format: set_dataset_state reads items 1 to 12 by number, and
// the version makes 13 in all. X, Z, V and the index vectors are fetched as Python attributes,
// which yields arrays that can be pickled and None for an unset Z or V.
nb::tuple dataset_state(nb::handle self) {
    const sam_dataset& d = native(self);
    // The labels are copied into a new SAMLabels. The `labels` property would give an object that
    // refers into this dataset, so later relabeling would show through a state that is still held.
    nb::object labels = d.labels ? nb::cast(sam_labels(*d.labels)) : nb::none();
    // Widening pad_value to double is exact, so narrowing it again on restore gives the same
    // float.
    return nb::make_tuple(dataset_state_version, self.attr("X"), labels, d.cube_shapes,
                          d.cube_resolutions, d.scanlens, static_cast<double>(d.pad_value),
                          d.unsupervised, self.attr("Z"), self.attr("V"), self.attr("train_indices"),
                          self.attr("test_indices"), d.shuffled);
}

constexpr const char* float_matrix = "a float32 2-D array";

// Maps None to an empty optional, which copy_matrix then turns into the null pointer of an unset
// matrix. Z and V are read this way; X goes straight to checked_value.
std::optional<input_matrix<float>> optional_matrix(nb::handle h, const std::string& what) {
    if (h.is_none()) return std::nullopt;
    return checked_value<input_matrix<float>>(h, what, "a float32 2-D array or None");
}

// The requested array type is one-dimensional and contiguous, which is what lets the elements be
// copied as a plain pointer range. The copy detaches the dataset from the array in the state.
std::vector<std::int64_t> index_vector(nb::handle h, const std::string& what) {
    const auto v =
        checked_value<nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(
            h, what, "an int64 1-D array");
    return std::vector<std::int64_t>(v.data(), v.data() + v.shape(0));
}

// Names a state item for error messages. The index is written separately from the one used on
// `state`, so both must be changed when items move.
std::string dataset_item(std::size_t index, const char* field) {
    return state_item("SAMDataset", index, field);
}

// Everything is read into a local dataset and moved into `self` at the very end. If any item is
// refused, the exception leaves with `self` never constructed and the local cleaned up, so no
// partly restored object exists.
void set_dataset_state(sam_dataset* self, const nb::tuple& state) {
    // Comes first because the lines below index the tuple up to item 12.
    require_state(state, dataset_state_version, 13, "SAMDataset");
    sam_dataset d;
    // copy_matrix gives the restored dataset its own buffer. This matters for copy.copy, which
    // passes the state over directly: its X array is still a view of the original's matrix.
    d.X = copy_matrix(checked_value<input_matrix<float>>(state[1], dataset_item(1, "X"), float_matrix));
    if (!state[2].is_none())
        d.labels = state_object<sam_labels>(state[2], dataset_item(2, "labels"), "a SAMLabels or None");
    // Each number is checked on its own and named by its place, so a bad second value in the first
    // pair is reported with the suffix [0][1].
    d.cube_shapes = checked_integer_pairs<std::int32_t>(state[3], dataset_item(3, "cube_shapes"));
    // The list is converted as a whole, so an error names the entire item and not the element at
    // fault.
    d.cube_resolutions = checked_value<std::vector<double>>(
        state[4], dataset_item(4, "cube_resolutions"), "a sequence of floats");
    d.scanlens = checked_integers<std::int32_t>(state[5], dataset_item(5, "scanlens"));
    // Two checks in sequence: the item must convert to a double and not be a bool, then the value
    // must be finite and within float32 range.
    d.pad_value =
        checked_pad_value(checked_value<double>(state[6], dataset_item(6, "pad_value"), "a float"));
    // Requires a real Python bool; 0 or 1 is refused with a TypeError.
    d.unsupervised = checked_value<bool>(state[7], dataset_item(7, "unsupervised"), "a bool");
    d.Z = copy_matrix(optional_matrix(state[8], dataset_item(8, "Z")));
    d.V = copy_matrix(optional_matrix(state[9], dataset_item(9, "V")));
    d.train_indices = index_vector(state[10], dataset_item(10, "train_indices"));
    d.test_indices = index_vector(state[11], dataset_item(11, "test_indices"));
    d.shuffled = checked_value<bool>(state[12], dataset_item(12, "shuffled"), "a bool");
    // As in `__init__`, nanobind supplies raw memory for `__setstate__`, so the object is
    // move-constructed there; an assignment would act on an object that does not exist yet.
    new (self) sam_dataset(std::move(d));
}

void bind_dataset_pickling(dataset_class& cls) {
    cls.def("__getstate__", &dataset_state, nb::sig(getstate_sig))
        .def("__setstate__", &set_dataset_state, nb::sig(setstate_sig));
}

}  // namespace

}  // namespace sonivex::bindings
