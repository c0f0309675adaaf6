// Python face of sam_labels: SAMLabels and merge_labels.
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>
#include <nanobind/stl/vector.h>

#include <climits>
#include <stdexcept>

#include "bindings.hpp"
#include "labels_convert.hpp"
#include "numpy_convert.hpp"
#include "pickling.hpp"
#include "sonivex/labels.hpp"

namespace sonivex::bindings {

// Turns one side of a relabel mapping into its C++ form: a Python int, or an instance of an int
// subclass, becomes the int64 alternative and a str becomes the string alternative. Whatever is
// neither, such as None or 2.0, ends in cast_error. The integer is not narrowed to int8 here, so
// 300 passes this function.
relabel_key relabel_key_from_python(nb::handle h) {
    if (PyLong_Check(h.ptr())) {  // bool included
        int overflow = 0;
        // An int beyond 64 bits raises no Python exception here; the call returns -1 and sets
        // overflow to 1 or -1. For 2**63, overflow becomes 1.
        long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
        // -1 is both the error marker and a legitimate label value, so the result alone proves
        // nothing. A plain -1 arrives with overflow 0 and no pending error, and is accepted.
        if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
            // A Python error must not stay pending while a C++ exception carries the failure out.
            PyErr_Clear();
            throw nb::cast_error();
        }
        return static_cast<std::int64_t>(v);
    }
    if (!PyUnicode_Check(h.ptr())) throw nb::cast_error();
    return nb::cast<std::string>(h);
}

// Converts keys and values by the same rule, so names and integers can be mixed freely on both
// sides. One bad entry throws and no partial mapping is returned.
relabel_mapping relabel_mapping_from_python(const nb::dict& mapping) {
    relabel_mapping out;
    for (auto [key, value] : mapping)
        out.insert_or_assign(relabel_key_from_python(key), relabel_key_from_python(value));
    return out;
}

// The nb::typed return type only refines the signature shown to Python; the object built is an
// ordinary dict from name to count.
nb::typed<nb::dict, nb::str, int> class_distribution_to_python(const sam_labels& l) {
    nb::dict d;
    // Passing data and size explicitly keeps the whole name, even one with an embedded NUL
    // character.
    for (const auto& [name, count] : l.class_distribution())
        d[nb::str(name.data(), name.size())] = count;
    return d;
}

numpy_array<float> one_hot_to_python(const sam_labels& l) {
    // to_one_hot fills in both dimensions as output arguments, so it has to run before the shape
    // below is built from them.
    std::uint64_t rows = 0, cols = 0;
    std::vector<float> values = l.to_one_hot(rows, cols);
    // The vector is moved into the array, so the matrix is handed to Python without copying its
    // elements. The values lie flat, with rows times cols as the extent.
    return owned_array<float, 2>(std::move(values),
                                 {static_cast<std::size_t>(rows), static_cast<std::size_t>(cols)});
}

// Accepts the positive class as a value or as a name. An integer outside -128..127 fits neither
// alternative of the variant, so nanobind refuses the call before this function runs.
numpy_array<std::int8_t> binary_to_python(const sam_labels& l,
                                          const std::variant<std::int8_t, std::string>& positive) {
    // The visitor picks the to_binary overload that matches whichever alternative is held.
    return owned_vector(std::visit([&](const auto& p) { return l.to_binary(p); }, positive));
}

namespace {

constexpr const char* class_doc =
    "Per-scan class labels (int8; -1 = unlabeled) together with their names.  Label 0 is "
    "always named 'healthy'.\n"
    "\n"
    "Class constants ``LABEL_UNLABELED`` (-1), ``LABEL_NAME_UNLABELED`` ('unlabeled'), "
    "``LABEL_HEALTHY`` (0) and ``LABEL_NAME_HEALTHY`` ('healthy') are available on the class.";

constexpr const char* init_doc =
    "Create labels from an array of int8 class ids and an optional list of label names.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "labels : array_like of int8\n"
    "    One int8 class id per signal; -1 marks unlabeled and 0 is reserved for 'healthy'.\n"
    "label_names : list of str, optional\n"
    "    Name of each label value by index.  ``label_names[0]`` is always 'healthy'.";

// Validates a signal index and, when wrap is set, lets negative ones count from the end. With five
// labels and wrap on, -1 becomes 4, while -6 becomes -1 and throws. With wrap off, every negative
// index throws, and an empty object rejects any index.
std::size_t checked_index(const sam_labels& l, std::int64_t i, bool wrap) {
    const auto n = static_cast<std::int64_t>(l.labels->size());
    if (wrap && i < 0) i += n;
    // nanobind translates std::out_of_range into IndexError. Python's fallback iteration through
    // __getitem__ relies on exactly that exception to stop after the last label.
    if (i < 0 || i >= n) throw std::out_of_range("label index out of range");
    return static_cast<std::size_t>(i);
}

// Rebuilds labels from the layout that to_dict writes. Both keys are optional, and a value that is
// not a list is treated like a missing key. Elements of a wrong type inside a list do raise
// cast_error.
nb::object from_dict(nb::handle data) {
    if (!PyDict_Check(data.ptr())) throw nb::cast_error();
    nb::dict d = nb::borrow<nb::dict>(data);
    // This default holds only while no list of names is given.
    std::vector<std::string> names{label_name_healthy};
    if (d.contains("label_names")) {
        nb::object v = d["label_names"];
        if (PyList_Check(v.ptr())) {
            // A supplied list replaces the default entirely instead of extending it, so its own
            // first entry becomes index 0.
            names.clear();
            for (nb::handle item : nb::borrow<nb::list>(v)) {
                if (!PyUnicode_Check(item.ptr())) throw nb::cast_error();
                names.push_back(nb::cast<std::string>(item));
            }
        }
    }
    std::vector<std::int8_t> values;
    if (d.contains("labels")) {
        nb::object v = d["labels"];
        if (PyList_Check(v.ptr())) {
            for (nb::handle item : nb::borrow<nb::list>(v)) {
                if (!PyLong_Check(item.ptr())) throw nb::cast_error();
                int overflow = 0;
                long long x = PyLong_AsLongLongAndOverflow(item.ptr(), &overflow);
                // Checked before the narrowing cast, which would otherwise wrap silently: 127 is
                // kept and 128 is rejected. Overflow needs its own test because x is then -1,
                // which lies within the int8 range.
                if (overflow != 0 || x < INT8_MIN || x > INT8_MAX) {
                    PyErr_Clear();
                    throw nb::cast_error();
                }
                values.push_back(static_cast<std::int8_t>(x));
            }
        }
    }
    // Unlike unpickling, this goes through the two-argument constructor, so whatever that
    // constructor does to values and names applies here too.
    return nb::cast(sam_labels(std::move(values), std::move(names)));
}

// Copies the values and names into plain Python lists, the container type from_dict looks for.
// Later changes to the dict do not reach the labels.
nb::dict to_dict(const sam_labels& l) {
    nb::dict d;
    d["labels"] = nb::cast(*l.labels);
    d["label_names"] = nb::cast(l.label_names);
    return d;
}

// Builds a mask with one byte per label, 1 where pred holds and 0 elsewhere. Bytes are used
// because std::vector<bool> packs its bits and has no element buffer to hand over as an array.
// Callers pass captureless lambdas, which convert to the plain function pointer.
std::vector<std::uint8_t> where(const sam_labels& l, bool (*pred)(std::int8_t)) {
    const std::vector<std::int8_t>& values = *l.labels;
    std::vector<std::uint8_t> mask(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) mask[i] = pred(values[i]) ? 1 : 0;
    return mask;
}

// Declared early because bind_labels calls it, while the definition follows next to the pickling
// functions in the same unnamed namespace.
void bind_labels_pickling(nb::class_<sam_labels>& cls);

}  // namespace

void bind_labels(nb::module_& m) {
    using namespace nb::literals;
    nb::class_<sam_labels> cls(m, "SAMLabels", class_doc);
    cls.def(nb::init<>())
        .def(nb::init<std::vector<std::int8_t>, std::vector<std::string>>(), "labels"_a,
             "label_names"_a = std::vector<std::string>{},
             nb::sig("def __init__(self, labels: numpy.typing.NDArray[numpy.signedinteger] | "
                     "collections.abc.Sequence[int], label_names: "
                     "collections.abc.Sequence[str] = []) -> None"),
             init_doc)
        .def_prop_ro(
            "labels",
            [](sam_labels& l) {
                // Holds the label storage: relabelling through the owning scan
                // (set_labels, grid operations) swaps in new storage.
                const std::shared_ptr<std::vector<std::int8_t>> v = l.labels.share();
                // Pointer and length are both read from the same v, so they agree with each other
                // even if l.labels moves to different storage afterwards.
                return shared_view<std::int8_t, 1>(nb::find(&l), v, v->data(), {v->size()});
            },
            nb::rv_policy::automatic, "The per-scan label values as an int8 array.")
        .def_prop_ro(
            "label_names", [](const sam_labels& l) { return l.label_names; },
            "The list of class label names.")
        .def_prop_ro("num_classes", &sam_labels::num_classes,
                     "Number of distinct labeled classes (excludes unlabeled).")
        .def_prop_ro("unique_labels", &sam_labels::unique_labels,
                     "The distinct numeric label values present.")
        .def(
            "__len__", [](const sam_labels& l) { return l.labels->size(); }, "Number of labels.")
        .def(
            "__getitem__",
            [](const sam_labels& l, std::int64_t i) { return (*l.labels)[checked_index(l, i, true)]; },
            "i"_a, "Label value at index ``i`` (negative indices count from the end).")
        .def(
            "label_name",
            [](const sam_labels& l, std::int64_t index) {
                // Wrapping is off here, in contrast to __getitem__: index -1 raises IndexError
                // instead of naming the last label.
                return l.label_name_val((*l.labels)[checked_index(l, index, false)]);
            },
            "index"_a, "Name of the label of the scan at ``index``.")
        .def("label_name_val", &sam_labels::label_name_val, "label_value"_a,
             "Name of the given numeric label value.")
        .def("name_to_value", &sam_labels::name_to_value, "name"_a,
             "Resolve a label name (case-insensitive) to its integer label value.\n"
             "\n"
             "The reserved names 'unlabeled' and 'healthy' map to -1 and 0. Auto-generated "
             "names of the form 'label<int>' are also resolved for positive values that appear "
             "in the data.  Unknown names return -1.\n"
             "\n"
             "Returns\n"
             "-------\n"
             "int\n"
             "    The label value, or -1 when the name is unknown.")
        .def("has_name", &sam_labels::has_name, "name"_a,
             "Return True when ``name`` (case-insensitive) is registered in ``label_names``, "
             "including the reserved names 'healthy' and 'unlabeled'.")
        .def("is_labeled", &sam_labels::is_labeled, "Whether any label is not unlabeled (-1).")
        .def("max_label", &sam_labels::max_label, "Largest numeric label value present.")
        .def("verify_integrity", &sam_labels::verify_integrity,
             "Raise if the labels are inconsistent with their names.")
        .def("_healthy_mask",
             [](const sam_labels& l) {
                 return owned_vector(where(l, [](std::int8_t v) { return v == label_healthy; }));
             })
        .def("_labeled_mask",
             [](const sam_labels& l) {
                 // Healthy signals count as labeled. This mask and the unlabeled one are exact
                 // complements, so each signal is set in one of the two.
                 return owned_vector(where(l, [](std::int8_t v) { return v != label_unlabeled; }));
             })
        .def("_unlabeled_mask",
             [](const sam_labels& l) {
                 return owned_vector(where(l, [](std::int8_t v) { return v == label_unlabeled; }));
             })
        .def("_mask", [](const sam_labels& l, std::int8_t v) { return owned_vector(l.mask_of(v)); })
        .def("_mask",
             [](const sam_labels& l, const std::string& name) {
                 // Resolves the name first, so both _mask overloads end in the same mask_of call
                 // on a numeric value.
                 return owned_vector(l.mask_of(l.name_to_value(name)));
             })
        .def("to_binary", &binary_to_python, "positive_label"_a,
             nb::sig("def to_binary(self, positive_label: int | str) -> "
                     "numpy.typing.NDArray[numpy.int8]"),
             "Convert the labels to binary classification labels.\n"
             "\n"
             "Signals matching ``positive_label`` (by value or name, case-insensitive) become 1, "
             "healthy (0) signals become 0, and unlabeled (-1) signals stay -1.  Every other "
             "value maps to 0.\n"
             "\n"
             "Returns\n"
             "-------\n"
             "numpy.ndarray\n"
             "    int8 array of the same length as ``labels``.")
        .def("class_distribution", &class_distribution_to_python,
             "Count the number of signals in each class.\n"
             "\n"
             "Returns\n"
             "-------\n"
             "dict of str to int\n"
             "    Mapping from each label name to its count; unlabeled signals are reported "
             "under the key 'unlabeled'.")
        .def("to_one_hot", &one_hot_to_python,
             nb::sig("def to_one_hot(self) -> numpy.typing.NDArray[numpy.float32]"),
             "One-hot matrix (n, num_classes) float32; unlabeled rows are all zero.")
        .def("clean_labels", &sam_labels::clean_labels,
             "Compact the label space in place so label values are consecutive integers "
             "starting from 0.\n"
             "\n"
             "Label -1 (unlabeled) is left unchanged and label 0 (healthy) stays at index 0 of "
             "``label_names``.  Every other value that appears is remapped to 1, 2, 3, ... in "
             "ascending order, carrying over the corresponding name; names that never occur are "
             "dropped.")
        .def(
            "relabel",
            [](sam_labels& l, const nb::dict& mapping) {
                // The whole mapping is converted before l is touched, so an entry of an
                // unsupported type leaves the labels as they were. It also stays outside the try
                // block, which is meant for relabel alone.
                relabel_mapping converted = relabel_mapping_from_python(mapping);
                try {
                    relabel(l, converted);
                } catch (const std::out_of_range& e) {
                    // Left alone, std::out_of_range would reach Python as IndexError; rethrowing
                    // keeps the documented KeyError.
                    throw nb::key_error(e.what());
                }
            },
            nb::sig("def relabel(self, mapping: dict[int | str, int | str]) -> None"),
            "Remap label values and/or names according to ``mapping`` (keys and values may be "
            "integers or names).\n"
            "\n"
            "Parameters\n"
            "----------\n"
            "mapping : dict\n"
            "    Old label value or name to new value or name.\n"
            "\n"
            "Raises\n"
            "------\n"
            "KeyError\n"
            "    If a mapping key is a name that is not registered.")
        .def(
            "merge",
            [](const sam_labels& self, const sam_labels& other) {
                // Works on deep copies and returns the result as a new object; neither self nor
                // other changes.
                return merge_labels({self.copy(), other.copy()});
            },
            "Merge ``other`` into this object by label name (case-insensitive); labels sharing a "
            "name keep the same value in the result.")
        .def("copy", &sam_labels::copy, "Return a deep copy of the labels.")
        .def("take", &sam_labels::take, "Return the labels at the given scan indices.")
        .def_static("create_unlabeled", &sam_labels::create_unlabeled, "num_signals"_a,
                    "Create ``num_signals`` unlabeled (-1) labels.")
        .def("to_dict", &to_dict, nb::sig("def to_dict(self) -> dict[str, object]"),
             "Serialize the labels to a dict.\n"
             "\n"
             "Returns\n"
             "-------\n"
             "dict\n"
             "    ``{'labels': list, 'label_names': list}``.")
        .def_static("from_dict", &from_dict, "data"_a,
                    nb::sig("def from_dict(data: dict[str, object]) -> SAMLabels"),
                    "Recreate labels from a ``to_dict`` dict.");
    // These come from the constants the C++ code compares against, but class_doc spells out the
    // same values as text and has to be edited along with them.
    cls.attr("LABEL_UNLABELED") = static_cast<int>(label_unlabeled);
    cls.attr("LABEL_NAME_UNLABELED") = label_name_unlabeled;
    cls.attr("LABEL_HEALTHY") = static_cast<int>(label_healthy);
    cls.attr("LABEL_NAME_HEALTHY") = label_name_healthy;
    bind_labels_pickling(cls);

    m.def("merge_labels", &merge_labels, "instances"_a,
          "Merge a list of label objects into a single one.\n"
          "\n"
          "Parameters\n"
          "----------\n"
          "instances : list of SAMLabels\n"
          "    Two or more instances to merge; none are modified.\n"
          "\n"
          "Returns\n"
          "-------\n"
          "SAMLabels\n"
          "    A new instance with the concatenated, remapped labels.");
}

// ---------------------------------------------------------------------------
// Pickling (also behind copy.copy and copy.deepcopy): the label values, read
// through the `labels` view, and the names. The values are restored as they
// were, without the construction rule, so any object (an empty one included)
// round-trips exactly.
namespace {

// Stored as the first element of the pickled tuple and handed to require_state on loading. Raise
// it whenever the tuple's layout changes.
constexpr int labels_state_version = 1;

// Takes the Python object rather than a C++ reference because the values are read through its
// labels property, which yields an int8 array. The result has three elements: version, labels,
// names. set_labels_state reads them by these positions, so the two functions must change
// together.
nb::tuple labels_state(nb::handle self) {
    return nb::make_tuple(labels_state_version, self.attr("labels"),
                          nb::cast<const sam_labels&>(self).label_names);
}

// Receives memory for which no C++ constructor has run yet. Everything is checked and assembled in
// a local object first, so a bad state throws before self is touched.
void set_labels_state(sam_labels* self, const nb::tuple& state) {
    require_state(state, labels_state_version, 3, "SAMLabels");
    const auto values = checked_value<input_vector<std::int8_t>>(
        state[1], state_item("SAMLabels", 1, "labels"), "an int8 1-D array");
    sam_labels l;
    // Copies the elements, so the restored object does not depend on the array's memory. The
    // pointer range relies on the array being contiguous; a length of 0 yields an empty vector.
    l.labels = std::vector<std::int8_t>(values.data(), values.data() + values.shape(0));
    l.label_names = checked_value<std::vector<std::string>>(
        state[2], state_item("SAMLabels", 2, "label_names"), "a list of str");
    // Placement new is required because plain assignment would treat the raw memory as a living
    // sam_labels.
    new (self) sam_labels(std::move(l));
}

void bind_labels_pickling(nb::class_<sam_labels>& cls) {
    cls.def("__getstate__", &labels_state, nb::sig(getstate_sig))
        .def("__setstate__", &set_labels_state, nb::sig(setstate_sig));
}

}  // namespace

}  // namespace sonivex::bindings
