// Python face of sam_header: SAMHeader.
#include <nanobind/stl/string.h>

#include <climits>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "bindings.hpp"
#include "checked_cast.hpp"
#include "header_convert.hpp"
#include "json.hpp"
#include "numpy_convert.hpp"
#include "pickling.hpp"

namespace sonivex::bindings {

// Turns Python values into a sam_header and back, and registers the class SAMHeader around it. The
// scalar fields run through the table header_fields, which drives the constructor, the properties,
// to_json and the pickled state alike. The free-form extra map enters through extra_from_python,
// whether from the constructor, the property setter or __setstate__. It leaves in two ways:
// extra_to_python parses strings that look like JSON containers, while to_json and header_state
// use plain_value and keep strings as stored. bind_header ties this together and adds the pickling
// methods last.
extra_map extra_from_python(nb::handle obj) {
    extra_map out;
    // None means no entries, so the constructor's default works and assigning None to the property
    // empties the map.
    if (obj.is_none()) return out;
    if (!PyDict_Check(obj.ptr()))
        throw conversion_error(wrong_type_message(obj, "extra", "a dict or None"));
    for (auto [key, value] : nb::borrow<nb::dict>(obj)) {
        if (!PyUnicode_Check(key.ptr()))
            throw conversion_error(wrong_type_message(key, "a key of extra", "a str"));
        std::string name = nb::cast<std::string>(key);
        PyObject* v = value.ptr();
        extra_value entry;
        // The bool test has to precede PyLong_Check because Python's bool is a subclass of int:
        // tested later, True would be stored as the integer 1. An exact type test is enough, since
        // bool cannot be subclassed.
        if (Py_IS_TYPE(v, &PyBool_Type)) {
            entry = v == Py_True;
        } else if (PyLong_Check(v)) {
            int overflow = 0;
            long long i = PyLong_AsLongLongAndOverflow(v, &overflow);
            // -1 is both a legal value and the error return, so it counts as a failure only with a
            // Python error pending. For 2**63 overflow becomes 1 and the value is refused; for a
            // plain -1 overflow stays 0, no error is set and it is stored.
            if (overflow != 0 || (i == -1 && PyErr_Occurred())) {
                // A pending Python error has to go before the message is built, because str(value)
                // below calls into the interpreter again.
                PyErr_Clear();
                throw conversion_overflow_error("extra['" + name + "'] must fit a 64-bit integer, got " +
                                                nb::cast<std::string>(nb::str(value)));
            }
            entry = static_cast<std::int64_t>(i);
        } else if (PyFloat_Check(v)) {
            // PyFloat_Check also accepts subclasses of float such as numpy.float64, which are
            // stored as a plain double.
            entry = PyFloat_AsDouble(v);
        } else if (PyUnicode_Check(v)) {
            entry = nb::cast<std::string>(value);
        } else if (PyList_Check(v) || PyDict_Check(v)) {
            // Lists and dicts are stored as their JSON text, so the map itself holds scalars and
            // strings only. {"a": [1, 2]} becomes a string starting with '{', which
            // extra_to_python later parses back into a dict.
            entry = nb::cast<std::string>(json_dumps_sorted(value));
        } else {
            // None, tuples, bytes and numpy integers end here, as they pass none of the tests
            // above. Unlike a wrong key, this is a std::invalid_argument and not a
            // conversion_error.
            throw std::invalid_argument("cannot convert value to JSON");
        }
        out.insert_or_assign(std::move(name), std::move(entry));
    }
    return out;
}

namespace {

// Strings that look like JSON containers are parsed back; anything json.loads
// refuses stays a plain string.
nb::object extra_string_to_python(const std::string& s) {
    // Only the first character decides whether parsing is tried: "[1, 2]" comes back as a list,
    // while "12" and " [1]" with its leading space stay strings.
    if (!s.empty() && (s[0] == '[' || s[0] == '{')) {
        nb::object json = nb::module_::import_("json");
        nb::str text(s.data(), s.size());
        // The C call reports a failure as a null pointer with the Python error set, so the
        // fallback to a plain string needs no C++ exception. On success the result is a new
        // reference, which nb::steal takes over.
        PyObject* parsed = PyObject_CallOneArg(json.attr("loads").ptr(), text.ptr());
        if (parsed) return nb::steal(parsed);
        PyErr_Clear();
    }
    return nb::str(s.data(), s.size());
}

// Strings are built from pointer and length, so embedded zero characters survive, and they are not
// parsed as JSON. The other kinds go through nb::cast, which gives a Python bool, int or float.
nb::object plain_value(const extra_value& v) {
    return std::visit(
        [](const auto& x) -> nb::object {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string>)
                return nb::str(x.data(), x.size());
            else
                return nb::cast(x);
        },
        v);
}

// Extras are written after the fields, so an extra entry named like a field, say "mode", replaces
// that field's value in the result. A list or dict stored in extra appears here as its JSON text,
// not as a nested object.
nb::dict to_json(const sam_header& h) {
    nb::dict d;
    for_each_header_field_in_record_order([&](const auto& field) { d[field.name] = h.*field.member; });
    for (const auto& [key, value] : h.extra) d[nb::str(key.data(), key.size())] = plain_value(value);
    return d;
}

// Also bound as __str__, so str(header) and header.json_str() give the same text.
std::string json_str(const sam_header& h) {
    return nb::cast<std::string>(json_dumps_sorted(to_json(h)));
}

// The fields are listed by hand here, in init_doc and in property_doc, so a field added to
// header_fields needs its text in all three places.
constexpr const char* class_doc =
    "Metadata describing a SAM acquisition: grid geometry, sampling, timing and acquisition "
    "settings.\n"
    "\n"
    "Attributes\n"
    "----------\n"
    "scanspline : int\n    Number of scans per line (grid columns).\n"
    "nlines : int\n    Number of scan lines (grid rows).\n"
    "scanlen : int\n    Length of each A-scan in samples.\n"
    "interpolated : bool\n    Whether the acquisition was interpolated.\n"
    "samplerate : float\n    Sampling rate in MHz.\n"
    "tzero : int\n    Time origin in nanoseconds.\n"
    "quality : bool\n    True for high acquisition quality, False for low quality.\n"
    "resolution : float\n    Lateral resolution in um per pixel.\n"
    "mode : str\n    Scan mode, 'echo', 'through' or an empty string.\n"
    "transducer_in : str\n    Description of the input transducer.\n"
    "transducer_through : str\n    Description of the through transducer.\n"
    "cellid : str\n    Identifier of the scanned cell.\n"
    "downsample_factor : int\n    Factor by which the acquisition was downsampled.\n"
    "extra : dict\n    Additional metadata as key-value pairs.";

constexpr const char* init_doc =
    "Create a SAM header.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "scanspline : int\n    Number of scans per line (grid columns).\n"
    "nlines : int\n    Number of scan lines (grid rows).\n"
    "scanlen : int\n    Samples per A-scan.\n"
    "samplerate : float\n    Sampling rate in MHz.\n"
    "tzero : int\n    Time origin in ns.\n"
    "resolution : float\n    Lateral resolution in um per pixel.\n"
    "interpolated : bool, optional\n    Whether the acquisition was interpolated.\n"
    "quality : bool, optional\n    Quality flag of the acquisition.\n"
    "mode : str, optional\n    Acquisition mode, 'echo', 'through' or ''.\n"
    "transducer_in : str, optional\n    Input transducer.\n"
    "transducer_through : str, optional\n    Through transducer.\n"
    "cellid : str, optional\n    Cell identifier.\n"
    "downsample_factor : int, optional\n    Downsampling factor applied to the acquisition.\n"
    "extra : dict, optional\n    Additional metadata as key-value pairs.";

constexpr const char* time_doc =
    "Time axis in ns for samples ``start``..``end``.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "start : int, optional\n    First sample index (inclusive).\n"
    "end : int, optional\n    Last sample index (exclusive); -1 means the full scan length.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray\n    Linearly spaced time indices in ns (float64).";

// Declared ahead because bind_header calls it before its definition at the end of the file. Both
// unnamed namespaces are the same one within a translation unit, so this names that very function.
void bind_header_pickling(nb::class_<sam_header>& cls);

// Docstrings of the field properties.
const char* property_doc(std::string_view name) {
    static constexpr std::pair<std::string_view, const char*> docs[] = {
        {"scanspline", "Scans per line (grid columns)."},
        {"nlines", "Number of lines (grid rows)."},
        {"interpolated", "Whether the acquisition was interpolated."},
        {"scanlen", "Samples per A-scan."},
        {"samplerate", "Sampling rate in MHz."},
        {"tzero", "Time origin in ns."},
        {"quality", "Quality flag of the acquisition."},
        {"resolution", "Lateral resolution in um per pixel."},
        {"mode", "Acquisition mode."},
        {"transducer_in", "Input transducer."},
        {"transducer_through", "Through transducer."},
        {"cellid", "Cell identifier."},
        {"downsample_factor", "Downsampling factor applied to the acquisition."},
    };
    for (const auto& [field, doc] : docs)
        if (field == name) return doc;
    // A field without an entry gets an empty docstring and no error, so a forgotten entry shows
    // only in the help text.
    return "";
}

template <std::size_t I>
using header_field_type = typename std::tuple_element_t<I, decltype(header_fields)>::value_type;

// The grid, sampling and timing fields (the first six) are required; the
// others default to the values of a default header.
constexpr std::size_t required_header_fields = 6;

// Builds the name and default of one optional parameter. The default is converted to a Python
// object once, when the class is registered, and the assertion keeps the required fields from
// getting one.
template <std::size_t I>
nb::arg_v header_parameter() {
    const auto& field = std::get<I>(header_fields);
    static_assert(I >= required_header_fields);
    return nb::arg(field.name) = sam_header{}.*field.member;
}

// SAMHeader(fields in member order..., extra=None).
template <std::size_t... R, std::size_t... O>
void bind_header_constructor(nb::class_<sam_header>& cls, std::index_sequence<R...>,
                             std::index_sequence<O...>) {
    // The two packs become one typed parameter per field. R runs over 0..5 and O restarts at 0, so
    // O + sizeof...(R) is the index into header_fields: O = 0 stands for field 6, the first
    // optional one.
    cls.def(
        "__init__",
        [](sam_header* self, header_field_type<R>... required,
           header_field_type<O + sizeof...(R)>... optional, nb::object extra) {
            // Converted before the placement new: a bad extra then throws while self is still raw
            // storage, and no half-built header is left without a destructor call.
            extra_map converted = extra_from_python(extra);
            sam_header* h = new (self) sam_header();
            ((h->*std::get<R>(header_fields).member = std::move(required)), ...);
            ((h->*std::get<O + sizeof...(R)>(header_fields).member = std::move(optional)), ...);
            h->extra = std::move(converted);
        },
        nb::arg(std::get<R>(header_fields).name)..., header_parameter<O + sizeof...(R)>()...,
        nb::arg("extra").none() = nb::none(), init_doc);
}

// Splits the field indices for the overload above: with n fields, R gets 0..5 and O gets 0..n-7.
void bind_header_constructor(nb::class_<sam_header>& cls) {
    bind_header_constructor(cls, std::make_index_sequence<required_header_fields>{},
                            std::make_index_sequence<header_field_count - required_header_fields>{});
}

}  // namespace

void bind_header(nb::module_& m) {
    using namespace nb::literals;
    nb::class_<sam_header> cls(m, "SAMHeader", class_doc);
    // A separate overload without arguments, needed because the other constructor requires the
    // first six fields.
    cls.def(nb::init<>());
    bind_header_constructor(cls);
    // Properties in record order.
    for_each_header_field_in_record_order(
        [&](const auto& field) { cls.def_rw(field.name, field.member, property_doc(field.name)); });
    // The getter builds a new dict on each access, so header.extra["a"] = 1 changes that copy and
    // not the header; a change needs the whole dict assigned. The setter converts first and
    // assigns afterwards, so a refused value leaves the old map in place.
    cls.def_prop_rw(
           "extra", [](const sam_header& h) { return extra_to_python(h.extra); },
           [](sam_header& h, nb::object value) { h.extra = extra_from_python(value); },
           nb::arg("value").none(), "Additional metadata as a dict.")
        .def("to_json", &to_json, nb::sig("def to_json(self) -> dict[str, object]"),
             "Serialize the header to a JSON-compatible dict.")
        .def("json_str", &json_str, "Serialize the header to a JSON string.")
        .def(
            "time",
            [](const sam_header& h, std::int64_t start, std::int64_t end) {
                return owned_vector(h.time(start, end));
            },
            "start"_a = 0, "end"_a = -1,
            nb::sig("def time(self, start: int = 0, end: int = -1) -> "
                    "numpy.typing.NDArray[numpy.float64]"),
            time_doc)
        .def(
            "copy", [](const sam_header& h) { return sam_header(h); }, "Return a copy of the header.")
        .def("__str__", &json_str, "JSON string representation of the header.")
        .def(
            "__eq__",
            [](const sam_header& h, nb::handle other) {
                // An object of another type compares unequal instead of raising an error.
                if (!nb::isinstance<sam_header>(other)) return false;
                return h == nb::cast<const sam_header&>(other);
            },
            nb::sig("def __eq__(self, other: object) -> bool"), "Compare two headers for equality.")
        .def("__hash__", &sam_header::stable_hash, "Stable hash of the header.");
    bind_header_pickling(cls);
}

// The inverse of extra_from_python for containers, but not exact for strings: a str "[1, 2]" comes
// back as a list.
nb::typed<nb::dict, nb::str, nb::object> extra_to_python(const extra_map& extra) {
    nb::dict d;
    for (const auto& [key, value] : extra) {
        nb::str k(key.data(), key.size());
        if (const auto* s = std::get_if<std::string>(&value))
            d[k] = extra_string_to_python(*s);
        else
            d[k] = plain_value(value);
    }
    return d;
}

// ---------------------------------------------------------------------------
// Pickling (also behind copy.copy and copy.deepcopy). The state holds every
// field; `extra` keeps its entries' kinds and its strings as stored (not
// parsed as JSON), so a round trip is exact.
namespace {

// Stored as item 0 of the state. The other items are known by position only, so a change of the
// fields or their order changes the layout this number stands for.
constexpr int header_state_version = 1;

// With n fields the tuple has n + 2 items: the version at 0, the fields at 1..n and extra at n +
// 1. set_header_state walks the same table, so both sides agree on the order.
nb::tuple header_state(const sam_header& h) {
    nb::dict extra;
    for (const auto& [key, value] : h.extra) extra[nb::str(key.data(), key.size())] = plain_value(value);
    nb::list state;
    state.append(header_state_version);
    for_each_header_field([&](const auto& field) { state.append(h.*field.member); });
    state.append(extra);
    return nb::tuple(state);
}

void set_header_state(sam_header* self, const nb::tuple& state) {
    require_state(state, header_state_version, header_field_count + 2, "SAMHeader");
    // Filled aside and moved into self at the end, so a wrong item throws before anything is
    // constructed in self.
    sam_header h;
    std::size_t i = 1;
    for_each_header_field([&](const auto& field) {
        using T = typename std::decay_t<decltype(field)>::value_type;
        // bool has to be tested first, because std::is_integral_v<bool> is true and the message
        // would ask for an integer.
        const char* expected = std::is_same_v<T, bool>       ? "a bool"
                               : std::is_integral_v<T>       ? "an integer"
                               : std::is_floating_point_v<T> ? "a float"
                                                             : "a str";
        h.*field.member = checked_value<T>(state[i], state_item("SAMHeader", i, field.name), expected);
        ++i;
    });
    // After the loop i is header_field_count + 1, the position of extra. Strings pass through
    // extra_from_python unchanged, so text such as "[1]" stays text.
    h.extra = extra_from_python(state[i]);
    // Python calls __setstate__ on an instance that has not been constructed yet, hence the
    // placement new and not an assignment.
    new (self) sam_header(std::move(h));
}

void bind_header_pickling(nb::class_<sam_header>& cls) {
    cls.def("__getstate__", &header_state, nb::sig(getstate_sig))
        .def("__setstate__", &set_header_state, nb::sig(setstate_sig));
}

}  // namespace

}  // namespace sonivex::bindings
