// Python face of sam_header: SAMHeader.
#include <nanobind/stl/string.h>

#include <climits>
#include <stdexcept>

#include "bindings.hpp"
#include "header_convert.hpp"
#include "json.hpp"
#include "numpy_convert.hpp"
#include "pickling.hpp"

namespace sonivex::bindings {

extra_map extra_from_python(nb::handle obj) {
    extra_map out;
    if (obj.is_none()) return out;
    if (!PyDict_Check(obj.ptr())) throw nb::cast_error();
    for (auto [key, value] : nb::borrow<nb::dict>(obj)) {
        if (!PyUnicode_Check(key.ptr())) throw nb::cast_error();
        std::string name = nb::cast<std::string>(key);
        PyObject* v = value.ptr();
        extra_value entry;
        if (Py_IS_TYPE(v, &PyBool_Type)) {
            entry = v == Py_True;
        } else if (PyLong_Check(v)) {
            int overflow = 0;
            long long i = PyLong_AsLongLongAndOverflow(v, &overflow);
            if (overflow != 0 || (i == -1 && PyErr_Occurred())) {
                PyErr_Clear();
                throw nb::cast_error();
            }
            entry = static_cast<std::int64_t>(i);
        } else if (PyFloat_Check(v)) {
            entry = PyFloat_AsDouble(v);
        } else if (PyUnicode_Check(v)) {
            entry = nb::cast<std::string>(value);
        } else if (PyList_Check(v) || PyDict_Check(v)) {
            entry = nb::cast<std::string>(json_dumps_sorted(value));
        } else {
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
    if (!s.empty() && (s[0] == '[' || s[0] == '{')) {
        nb::object json = nb::module_::import_("json");
        nb::str text(s.data(), s.size());
        PyObject* parsed = PyObject_CallOneArg(json.attr("loads").ptr(), text.ptr());
        if (parsed) return nb::steal(parsed);
        PyErr_Clear();
    }
    return nb::str(s.data(), s.size());
}

nb::object plain_value(const extra_value& v) {
    return std::visit(
        [](const auto& x) -> nb::object {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string>) return nb::str(x.data(), x.size());
            else return nb::cast(x);
        },
        v);
}

nb::dict to_json(const sam_header& h) {
    nb::dict d;
    d["scanspline"] = h.scanspline;
    d["nlines"] = h.nlines;
    d["interpolated"] = h.interpolated;
    d["scanlen"] = h.scanlen;
    d["samplerate"] = h.samplerate;
    d["tzero"] = h.tzero;
    d["quality"] = h.quality;
    d["resolution"] = h.resolution;
    d["mode"] = h.mode;
    d["transducer_in"] = h.transducer_in;
    d["transducer_through"] = h.transducer_through;
    d["cellid"] = h.cellid;
    d["downsample_factor"] = h.downsample_factor;
    for (const auto& [key, value] : h.extra) d[nb::str(key.data(), key.size())] = plain_value(value);
    return d;
}

std::string json_str(const sam_header& h) {
    return nb::cast<std::string>(json_dumps_sorted(to_json(h)));
}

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

void bind_header_pickling(nb::class_<sam_header>& cls);

}  // namespace

void bind_header(nb::module_& m) {
    using namespace nb::literals;
    nb::class_<sam_header> cls(m, "SAMHeader", class_doc);
    cls.def(nb::init<>())
        .def(
            "__init__",
            [](sam_header* self, std::int64_t scanspline, std::int64_t nlines,
               std::int64_t scanlen, double samplerate, std::int64_t tzero, double resolution,
               bool interpolated, bool quality, std::string mode, std::string transducer_in,
               std::string transducer_through, std::string cellid,
               std::int64_t downsample_factor, nb::object extra) {
                extra_map converted = extra_from_python(extra);
                sam_header* h = new (self) sam_header();
                h->scanspline = scanspline;
                h->nlines = nlines;
                h->scanlen = scanlen;
                h->samplerate = samplerate;
                h->tzero = tzero;
                h->resolution = resolution;
                h->interpolated = interpolated;
                h->quality = quality;
                h->mode = std::move(mode);
                h->transducer_in = std::move(transducer_in);
                h->transducer_through = std::move(transducer_through);
                h->cellid = std::move(cellid);
                h->downsample_factor = downsample_factor;
                h->extra = std::move(converted);
            },
            "scanspline"_a, "nlines"_a, "scanlen"_a, "samplerate"_a, "tzero"_a, "resolution"_a,
            "interpolated"_a = false, "quality"_a = true, "mode"_a = "", "transducer_in"_a = "",
            "transducer_through"_a = "", "cellid"_a = "", "downsample_factor"_a = 1,
            "extra"_a.none() = nb::none(), init_doc)
        .def_rw("scanspline", &sam_header::scanspline, "Scans per line (grid columns).")
        .def_rw("nlines", &sam_header::nlines, "Number of lines (grid rows).")
        .def_rw("interpolated", &sam_header::interpolated,
                "Whether the acquisition was interpolated.")
        .def_rw("scanlen", &sam_header::scanlen, "Samples per A-scan.")
        .def_rw("samplerate", &sam_header::samplerate, "Sampling rate in MHz.")
        .def_rw("tzero", &sam_header::tzero, "Time origin in ns.")
        .def_rw("quality", &sam_header::quality, "Quality flag of the acquisition.")
        .def_rw("resolution", &sam_header::resolution, "Lateral resolution in um per pixel.")
        .def_rw("mode", &sam_header::mode, "Acquisition mode.")
        .def_rw("transducer_in", &sam_header::transducer_in, "Input transducer.")
        .def_rw("transducer_through", &sam_header::transducer_through, "Through transducer.")
        .def_rw("cellid", &sam_header::cellid, "Cell identifier.")
        .def_rw("downsample_factor", &sam_header::downsample_factor,
                "Downsampling factor applied to the acquisition.")
        .def_prop_rw(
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
        .def("copy", [](const sam_header& h) { return sam_header(h); },
             "Return a copy of the header.")
        .def("__str__", &json_str, "JSON string representation of the header.")
        .def("__eq__",
             [](const sam_header& h, nb::handle other) {
                 if (!nb::isinstance<sam_header>(other)) return false;
                 return h == nb::cast<const sam_header&>(other);
             },
             nb::sig("def __eq__(self, other: object) -> bool"),
             "Compare two headers for equality.")
        .def("__hash__", &sam_header::stable_hash, "Stable hash of the header.");
    bind_header_pickling(cls);
}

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

constexpr int header_state_version = 1;

nb::tuple header_state(const sam_header& h) {
    nb::dict extra;
    for (const auto& [key, value] : h.extra) extra[nb::str(key.data(), key.size())] = plain_value(value);
    return nb::make_tuple(header_state_version, h.scanspline, h.nlines, h.scanlen, h.samplerate,
                          h.tzero, h.resolution, h.interpolated, h.quality, h.mode,
                          h.transducer_in, h.transducer_through, h.cellid, h.downsample_factor,
                          extra);
}

void set_header_state(sam_header* self, const nb::tuple& state) {
    require_state(state, header_state_version, 15, "SAMHeader");
    sam_header h;
    h.scanspline = nb::cast<std::int64_t>(state[1]);
    h.nlines = nb::cast<std::int64_t>(state[2]);
    h.scanlen = nb::cast<std::int64_t>(state[3]);
    h.samplerate = nb::cast<double>(state[4]);
    h.tzero = nb::cast<std::int64_t>(state[5]);
    h.resolution = nb::cast<double>(state[6]);
    h.interpolated = nb::cast<bool>(state[7]);
    h.quality = nb::cast<bool>(state[8]);
    h.mode = nb::cast<std::string>(state[9]);
    h.transducer_in = nb::cast<std::string>(state[10]);
    h.transducer_through = nb::cast<std::string>(state[11]);
    h.cellid = nb::cast<std::string>(state[12]);
    h.downsample_factor = nb::cast<std::int64_t>(state[13]);
    h.extra = extra_from_python(state[14]);
    new (self) sam_header(std::move(h));
}

void bind_header_pickling(nb::class_<sam_header>& cls) {
    cls.def("__getstate__", &header_state, nb::sig(getstate_sig))
        .def("__setstate__", &set_header_state, nb::sig(setstate_sig));
}

}  // namespace

}  // namespace sonivex::bindings
