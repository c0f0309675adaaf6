// Python face of sam_scan: SAMScan.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <cstring>
#include <stdexcept>
#include <tuple>

#include "bindings.hpp"
#include "exact_convert.hpp"
#include "numpy_convert.hpp"
#include "pickling.hpp"
#include "sonivex/dsp/downsample.hpp"
#include "sonivex/dsp/short_time.hpp"
#include "sonivex/io/h5sam.hpp"
#include "sonivex/scan.hpp"
#include "sonivex/scan_time.hpp"
#include "starts_convert.hpp"

namespace sonivex::bindings {

namespace {

// Makes sam_scan usable from Python as SAMScan, with construction, sample access, grid, time-axis
// and spectral operations, and pickling. Samples leave either as views that share ownership of the
// scan's matrix or as new arrays that own theirs. A scan can be deferred, its samples still on
// disk: the data property and slicing load it first, while reading rows into a new array leaves it
// deferred. The pickling functions at the end write and read one tuple layout, so they must change
// together.
constexpr const char* class_doc =
    "A single SAM acquisition: a rectangular grid of int8 A-scans together with its header, "
    "labels and optional per-scan start indices.\n"
    "\n"
    "``data`` is a zero-copy NumPy view of the native buffer with shape (nlines * cols, "
    "scanlen).\n"
    "\n"
    "Attributes\n"
    "----------\n"
    "data : numpy.ndarray\n    Signal matrix, shape (nlines * cols, scanlen).\n"
    "header : SAMHeader\n    Acquisition metadata.\n"
    "samlabels : SAMLabels\n    Per-scan labels and their names.\n"
    "starts : numpy.ndarray or None\n    Per-scan start indices; -1 marks an unaligned scan.\n"
    "path : str\n    Source file path (empty when built from data).";

constexpr const char* init_doc =
    "Load a SAM scan from a .h5sam file.\n\nParameters\n----------\npath : str\n    Path to a "
    ".h5sam file.\nmmap : bool, optional\n    With True the signal data stays on disk until "
    "first accessed (lazy loading).  In-memory operations require the data to be loaded.";

constexpr const char* from_file_doc =
    "Load a SAM scan from a .h5sam file.\n\nParameters\n----------\npath : str\n    Path to a "
    ".h5sam file.\nmmap : bool, optional\n    Keep the signal data on disk until first accessed "
    "(lazy loading).";

constexpr const char* from_data_doc =
    "Build a scan from an int8 signal array and a header.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data : numpy.ndarray\n    Signals of shape (nlines * cols, scanlen).\n"
    "header : SAMHeader\n    Acquisition metadata; ``nlines * scanspline`` must match "
    "``data.shape[0]`` and ``scanlen`` ``data.shape[1]``.\n"
    "starts : array_like of int, optional\n    Per-scan start indices; -1 marks an unaligned "
    "scan.\n"
    "samlabels : SAMLabels, optional\n    Per-scan labels; unlabeled when omitted.";

constexpr const char* handler_from_data_doc =
    "Create a new scan from data and header, without loading from file.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data : numpy.ndarray\n    The signal array of shape (nlines * cols, scanlen).\n"
    "header : SAMHeader\n    The scan header metadata.\n"
    "starts : array_like of int, optional\n    The start indices for each scan, if applicable.\n"
    "samlabels : SAMLabels, optional\n    Per-scan labels; unlabeled when omitted.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "SAMScan\n    A new instance with the provided data and metadata.";

// This text replaces the signature that nanobind would derive, and nothing compares the two. A
// change to the names, order or defaults in the from_data binding has to be repeated here.
constexpr const char* from_data_sig =
    "def from_data(data: numpy.typing.NDArray[numpy.int8], header: SAMHeader, starts: "
    "numpy.typing.NDArray[numpy.int32] | collections.abc.Sequence[int] | None = None, "
    "samlabels: SAMLabels | None = None) -> SAMScan";
// Both factory names are bound to scan_from_data, so a new parameter there has to appear in this
// string as well as in from_data_sig.
constexpr const char* handler_from_data_sig =
    "def handler_from_data(data: numpy.typing.NDArray[numpy.int8], header: SAMHeader, starts: "
    "numpy.typing.NDArray[numpy.int32] | collections.abc.Sequence[int] | None = None, "
    "samlabels: SAMLabels | None = None) -> SAMScan";

// The clipping of 'absmax' concerns a single sample value: int8 reaches down to -128, whose
// magnitude 128 does not fit in the int8 image and becomes 127.
constexpr const char* image_doc =
    "Reduce every A-scan to a single value and reshape the result into a C-scan image of shape "
    "(nlines, cols).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "mode : str\n"
    "    'max' (largest sample, int8), 'absmax' (largest magnitude clipped to 127, int8) or "
    "'power' (sum of squared samples, float32).\n"
    "\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray\n    The image, int8 or float32 depending on ``mode``.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n    If ``mode`` is not one of the three names.";

// Under the modulo rule -90 is the same turn as 270. A grid of 2 lines by 3 columns becomes 3
// lines by 2 columns after 90 or 270 degrees and keeps its shape after 180.
constexpr const char* rotate_doc =
    "Rotate the spatial grid clockwise in place by 90, 180 or 270 degrees.\n"
    "\n"
    "Angles are taken modulo 360 (negative angles count counter-clockwise); a multiple of 360 "
    "changes nothing.  For 90 and 270 degrees ``nlines`` and ``cols`` swap.  Labels and start "
    "indices move with their A-scans.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "degrees : int\n    Clockwise rotation angle.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n    If the angle is not a multiple of 90 degrees.";

constexpr const char* mirror_doc =
    "Mirror the spatial grid in place.\n"
    "\n"
    "Labels and start indices move with their A-scans.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "orientation : str\n"
    "    'x' reverses the columns of every line, 'y' reverses the order of the lines "
    "(case-insensitive).\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n    If ``orientation`` is not 'x' or 'y'.";

constexpr const char* rectangle_doc =
    "Select a rectangular spatial region and return it as a new scan.\n"
    "\n"
    "Start indices are inclusive, end indices exclusive.  Labels and start indices of the kept "
    "A-scans follow them; the new scan has an empty ``path``.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "line_start, line_end : int\n    Range of grid lines.\n"
    "col_start, col_end : int\n    Range of grid columns.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "SAMScan\n    The sub-grid.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n    If a range is empty or leaves the grid.";

// Builds a scan that is independent of the caller's objects: samples, header and labels are
// copied. The extents go to the sam_scan constructor as the array has them; nothing here compares
// them with the header.
sam_scan scan_from_data(const exact_array<std::int8_t, nb::ndim<2>>& samples, const sam_header& header,
                        std::optional<int32_sequence> starts, const sam_labels* labels) {
    const input_matrix<std::int8_t> data = samples.checked("data");
    matrix<std::int8_t> m;
    // A matrix row is one A-scan and a matrix column one sample, which is not the grid's meaning
    // of lines and columns. A grid of 2 by 3 A-scans with 100 samples each is a matrix of 6 rows
    // and 100 columns.
    m.rows = data.shape(0);
    m.cols = data.shape(1);
    // Copies rows times cols values in one run, which relies on the rows lying one after another
    // in the input without gaps.
    m.data.assign(data.data(), data.data() + data.size());
    // A null pointer means that no labels were given. The optional then stays empty, which is not
    // the same as handing over a label set that has no entries.
    std::optional<sam_labels> l;
    if (labels) l = *labels;
    return sam_scan(std::move(m), header, starts_from_python(std::move(starts)), std::move(l));
}

// Views of A-scans hold the matrix they point into, so an operation that
// swaps in a new matrix leaves them valid (reading the old samples).
numpy_array<std::int8_t> row_view(sam_scan& s, std::uint64_t r) {
    // The share is taken before the row pointer is formed, so the pointer and the owner given to
    // shared_view belong to the same matrix.
    const std::shared_ptr<matrix<std::int8_t>> m = s.data.share();
    // nb::find looks up the Python object that wraps this very scan, so s has to be the bound
    // instance and not a temporary copy of it.
    return shared_view<std::int8_t, 1>(nb::find(&s), m, m->row(r), {static_cast<std::size_t>(m->cols)});
}

// Views count consecutive A-scans beginning at row first. It neither loads the scan nor checks the
// range: both callers load first and pass a range that lies inside the matrix.
numpy_array<std::int8_t> rows_view(sam_scan& s, std::uint64_t first, std::uint64_t count) {
    const std::shared_ptr<matrix<std::int8_t>> m = s.data.share();
    // The base can be null, and an offset must not be added to a null pointer. Otherwise row first
    // begins first * cols samples in: row 3 of A-scans with 100 samples is at offset 300.
    std::int8_t* base = m->mutable_base();
    if (base) base += first * m->cols;
    return shared_view<std::int8_t, 2>(
        nb::find(&s), m, base, {static_cast<std::size_t>(count), static_cast<std::size_t>(m->cols)});
}

// Row indices from Python: non-negative, as unsigned values.
std::vector<std::uint64_t> row_indices(const input_vector<std::int64_t>& rows) {
    // The result keeps the order and the repeats of the input, so element i of the output belongs
    // to element i of rows. An empty input gives an empty vector.
    std::vector<std::uint64_t> out(rows.shape(0));
    const std::int64_t* values = rows.data();
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Tested before the cast, since -1 would turn into 18446744073709551615 and its sign would
        // be lost. Unlike __getitem__, negative values do not count from the end here. The upper
        // limit is not tested in this loop. nanobind raises std::out_of_range as IndexError.
        if (values[i] < 0) throw std::out_of_range(scan_index_message);
        out[i] = static_cast<std::uint64_t>(values[i]);
    }
    return out;
}

// Returns a view for consecutive rows and for an empty selection, and a new matrix for any other
// step, because rows_view can only describe rows that follow one another. Writing into the result
// therefore reaches the scan's samples in the first case but not in the second.
nb::object slice_rows(sam_scan& s, const nb::slice& slice) {
    // Resolved before loading (a bad slice must not load the scan), and again
    // if loading found other extents than the file had when it was opened.
    const std::uint64_t n = s.size();
    // compute applies Python's own clipping rules and gives start, stop, step and the number of
    // selected rows. For 10 A-scans, [::-3] gives start 9, step -3 and count 4; a step of 0 raises
    // here.
    auto resolved = slice.compute(static_cast<std::size_t>(n));
    // Must come before samples is bound below, since loading is what puts the matrix in place.
    s.ensure_loaded();
    const matrix<std::int8_t>& samples = *s.data;
    // Bounds counted from the end depend on the row count: [-2:] starts at 8 for 10 rows but at 6
    // for 8 rows, so the first result cannot be kept when the count differs.
    if (samples.rows != n) resolved = slice.compute(static_cast<std::size_t>(samples.rows));
    auto [start, stop, step, count] = resolved;
    (void)stop;
    // An empty selection uses row 0 because its computed start may lie outside the matrix.
    // [-20::-1] on 10 rows gives start -1, which as an unsigned row would move the pointer far
    // away from the samples; [20:] gives 10, one past the last row.
    if (count == 0 || step == 1)
        return nb::cast(rows_view(s, count == 0 ? 0 : static_cast<std::uint64_t>(start), count));
    matrix<std::int8_t> out(count, samples.cols);
    const std::size_t bytes = static_cast<std::size_t>(samples.cols);
    for (std::size_t k = 0; k < count; ++k) {
        // The step can be negative, so the position is worked out in signed arithmetic and becomes
        // unsigned only as a finished row number. Start 9 with step -3 and count 4 visits rows 9,
        // 6, 3 and 0.
        const auto r = static_cast<std::uint64_t>(start + static_cast<Py_ssize_t>(k) * step);
        // With zero-length A-scans the row pointers may be null, and memcpy does not allow null
        // pointers even for zero bytes.
        if (bytes > 0) std::memcpy(out.row(k), samples.row(r), bytes);
    }
    return nb::cast(owned_matrix(std::move(out)));
}

// The new length is scanlen / factor rounded down: 1003 samples with factor 4 become 250, and the
// last 3 are dropped.
constexpr const char* downsample_doc =
    "Downsample the signals in place by an integer ``factor``.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "factor : int\n"
    "    Downsampling factor (1 <= factor <= scanlen); the last scanlen % factor samples of "
    "every A-scan are dropped.\n"
    "mode : str, optional\n"
    "    'decimate' (zero-phase Chebyshev anti-aliasing filter, then every factor-th sample), "
    "'mean' or 'median' of each segment (truncated toward zero), or 'sample' (first sample of "
    "each segment).\n"
    "\n"
    "The header's scanlen, samplerate and downsample_factor and the start indices follow.";

// Two numbers to read this by: a threshold of 0.5 is a level of 63.5, so the first sample of
// magnitude 64 or more opens the window. With 1000 samples, a length of 200 and that sample at
// 900, the window moves left to start at 800.
constexpr const char* zgate_doc =
    "Apply threshold-based gating and return a copy.\n"
    "\n"
    "Every A-scan is cut to ``length`` samples starting at its first sample whose magnitude "
    "reaches ``threshold * 127`` (moved left when the window would pass the end); A-scans "
    "without such a sample become all zeros with start -1.  The window starts are recorded "
    "as start indices, or folded into ``tzero`` when they are all equal.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "threshold : float\n"
    "    Fraction of full scale, 0.0 to 1.0.\n"
    "length : int\n"
    "    Samples kept per A-scan.";

constexpr const char* stft_doc =
    "Compute the one-sided Short-Time Fourier Transform (STFT) of every A-scan.\n\nSAM data "
    "is real-valued, so only positive-frequency bins are produced.\n\nParameters\n----------\n"
    "nperseg : int, optional\n    Samples per segment.\nnoverlap : int, optional\n    Samples "
    "of overlap between segments.\n\nReturns\n-------\n(freqs, time, zxx) : tuple of ndarray\n"
    "    Frequency bins (n_freqs,), time bins (n_frames,) and the complex STFT of shape "
    "(n_signals, n_freqs, n_frames).";

constexpr const char* psd_doc =
    "Power spectral density of every A-scan via Welch's method.\n\nParameters\n----------\n"
    "nperseg : int, optional\n    Samples per segment.\nnoverlap : int, optional\n    Samples "
    "of overlap between segments.\n\nReturns\n-------\n(freqs, psd) : tuple of ndarray\n"
    "    Frequency bins (n_freqs,) and the PSD of shape (n_signals, n_freqs).";

constexpr const char* spectrogram_doc =
    "Compute the power spectrogram of every A-scan.\n\nUses the same window and segment "
    "parameters as the STFT.\n\nParameters\n----------\nnperseg : int, optional\n    Samples "
    "per segment.\nnoverlap : int, optional\n    Samples of overlap between segments.\n\n"
    "Returns\n-------\n(freqs, time, sxx) : tuple of ndarray\n    Frequency bins (n_freqs,), "
    "time bins (n_frames,) and the power spectrogram of shape (n_signals, n_freqs, n_frames).";

// Declared ahead because bind_scan calls it and the definition stands at the end. The unnamed
// namespace reopened there is the same one within this source, so declaration and definition
// match.
void bind_scan_pickling(nb::class_<sam_scan>& cls);

}  // namespace

// Registers the class and its members on the module. Where one name is bound several times, as
// with __getitem__ and scan, nanobind tries the overloads in the order of registration and takes
// the first whose arguments convert, so the order of these calls is part of the behaviour.
void bind_scan(nb::module_& m) {
    using namespace nb::literals;
    // Views carry their own owner (shared_view), so they take the automatic
    // policy rather than a property's default reference_internal.
    constexpr auto view = nb::rv_policy::automatic;
    nb::class_<sam_scan> cls(m, "SAMScan", class_doc);
    cls.def(nb::init<>())
        .def(
            "__init__",
            [](sam_scan* self, const std::string& path, bool mmap) {
                // self points to memory in which no scan exists yet, so the object is created with
                // placement new; assigning to it would act on an unconstructed scan. If loading
                // throws, no scan has been constructed.
                new (self) sam_scan(load_scan_file(path, mmap));
            },
            "path"_a, "mmap"_a = false, init_doc)
        .def_static(
            "from_file", [](const std::string& path, bool mmap) { return load_scan_file(path, mmap); },
            "path"_a, "mmap"_a = false, from_file_doc)
        .def_static("from_data", &scan_from_data, "data"_a, "header"_a, "starts"_a.none() = nb::none(),
                    "samlabels"_a.none() = nb::none(), nb::sig(from_data_sig), from_data_doc)
        .def_static("handler_from_data", &scan_from_data, "data"_a, "header"_a,
                    "starts"_a.none() = nb::none(), "samlabels"_a.none() = nb::none(),
                    nb::sig(handler_from_data_sig), handler_from_data_doc)
        .def("_load_file", [](sam_scan& s, const std::string& path) { s = load_scan_file(path, false); })
        // Properties.
        .def_prop_ro(
            "data",
            [](sam_scan& s) {
                // Until the samples are loaded there is no matrix to take the row count or the
                // share from. Reading this property on a deferred scan therefore brings the whole
                // signal into memory.
                s.ensure_loaded();
                return rows_view(s, 0, s.data->rows);
            },
            view, "Signal data as an (n_signals, scanlen) int8 array.")
        .def_prop_rw(
            "header", [](sam_scan& s) -> sam_header& { return s.header; },
            [](sam_scan& s, const sam_header& h) { s.header = h; }, "The acquisition header.")
        .def_prop_rw(
            "samlabels", [](sam_scan& s) -> sam_labels& { return s.samlabels; },
            [](sam_scan& s, const sam_labels& l) { s.samlabels = l; }, "The scan's labels.")
        .def_prop_ro(
            "labels",
            [](sam_scan& s) {
                // The array shares ownership of the label vector, so its memory stays alive after
                // this getter returns and for as long as Python keeps the array.
                const std::shared_ptr<std::vector<std::int8_t>> v = s.samlabels.labels.share();
                return shared_view<std::int8_t, 1>(nb::find(&s), v, v->data(), {v->size()});
            },
            view, "Per-scan label values as an int8 array.")
        .def_prop_ro(
            "label_names", [](const sam_scan& s) { return s.samlabels.label_names; },
            "The list of class label names.")
        .def_prop_rw(
            "starts",
            [](const sam_scan& s) -> nb::object {
                // None and an empty array are different answers: None says that the scan has no
                // start indices.
                if (!s.starts) return nb::none();
                // A copy, unlike data and labels. Writing scan.starts[0] = 5 changes only the
                // returned array; to change the scan, assign a whole array to the property.
                return nb::cast(owned_vector(std::vector<std::int32_t>(*s.starts)));
            },
            [](sam_scan& s, std::optional<int32_sequence> value) {
                s.starts = starts_from_python(std::move(value));
            },
            nb::for_setter("value"_a.none()),
            nb::for_getter(nb::sig("def starts(self) -> numpy.typing.NDArray[numpy.int32] | None")),
            "Per-scan start indices (int32) or None; -1 marks an unaligned scan.")
        .def_prop_ro(
            "timescale", [](const sam_scan& s) { return nb::cast(owned_vector(s.header.time(0, -1))); },
            nb::for_getter(nb::sig("def timescale(self) -> numpy.typing.NDArray[numpy.float64]")),
            "Time axis in ns for the full scan length.")
        .def_prop_ro(
            "downsample_factor", [](const sam_scan& s) { return s.header.downsample_factor; },
            "Downsampling factor of the acquisition.")
        .def_rw("path", &sam_scan::path, "Source file path (empty if built from data).")
        .def_prop_ro("loaded", &sam_scan::loaded,
                     "Whether the signal data has been loaded into memory (mmap mode).")
        .def_prop_ro(
            "nlines", [](const sam_scan& s) { return s.header.nlines; }, "Number of grid lines (rows).")
        .def_prop_ro(
            "rows", [](const sam_scan& s) { return s.header.nlines; },
            "Number of grid lines (rows), identical to ``nlines``.")
        .def_prop_ro(
            "cols", [](const sam_scan& s) { return s.header.scanspline; },
            "Number of scans per line (grid columns).")
        .def_prop_ro(
            "scanlen", [](const sam_scan& s) { return s.header.scanlen; }, "Samples per A-scan.")
        .def_prop_ro(
            "samplerate", [](const sam_scan& s) { return s.header.samplerate; }, "Sampling rate in MHz.")
        .def_prop_ro(
            "shape",
            [](const sam_scan& s) { return std::make_pair(s.header.nlines, s.header.scanspline); },
            "Grid shape as ``(nlines, cols)``.")
        .def_prop_ro(
            "samplespacing", [](const sam_scan& s) { return 1000.0 / s.header.samplerate; },
            "Time between two samples in ns.")
        // Methods.
        .def("load", &sam_scan::ensure_loaded, "Load the signal data into memory (mmap mode).")
        .def(
            "_close",
            [](sam_scan& s) {
                // For a loaded scan lazy is null and the call does nothing.
                if (s.lazy) s.lazy->close();
            },
            "Close the file of a deferred scan (mmap mode; a loaded scan holds none): it stays "
            "deferred and every later read of its samples raises RuntimeError.")
        .def("__len__", &sam_scan::size, "Number of A-scans (does not load deferred data).")
        .def(
            "__getitem__",
            [](sam_scan& s, std::int64_t index) {
                // size() does not load a deferred scan, so a bad index is refused before the
                // samples are needed. The count is made signed so that a negative index can be
                // added to it: with 10 A-scans -1 becomes 9, while -11 becomes -1 and fails the
                // next test.
                const auto n = static_cast<std::int64_t>(s.size());
                if (index < 0) index += n;
                // Python sees an IndexError. A for loop that walks an object through __getitem__
                // depends on this exception to end.
                if (index < 0 || index >= n) throw std::out_of_range(scan_index_message);
                return row_view(s, s.checked_row(static_cast<std::uint64_t>(index)));
            },
            "A-scan at ``index`` (negative indices count from the end) as a view.")
        .def("__getitem__", &slice_rows,
             nb::sig("def __getitem__(self, arg: slice, /) -> numpy.typing.NDArray[numpy.int8]"),
             "A-scans selected by a slice: a view for step 1, a copy otherwise.")
        .def(
            "__getitem__",
            [](sam_scan& s, std::pair<std::int64_t, std::int64_t> pos) {
                // A tuple index arrives here because neither the integer nor the slice overload
                // accepts a tuple. Both parts are passed on signed, so their range is for grid_row
                // to judge.
                return row_view(s, s.grid_row(pos.first, pos.second));
            },
            "A-scan at grid position ``(line, col)`` as a view.")
        .def(
            "scan", [](sam_scan& s, std::uint64_t index) { return row_view(s, s.checked_row(index)); },
            "A-scan with the given row index as a view.")
        .def(
            "scan",
            [](sam_scan& s, std::int64_t line, std::int64_t col) {
                return row_view(s, s.grid_row(line, col));
            },
            "A-scan at grid position (line, col) as a view.")
        .def(
            "_read_rows",
            [](const sam_scan& s, std::uint64_t start, std::uint64_t stop) {
                // A reversed range counts as empty, as in a Python slice. Without this, 5 to 3
                // would make the unsigned difference below wrap around to 18446744073709551614
                // rows.
                if (stop < start) stop = start;
                return owned_matrix(read_rows(s, start, stop - start));
            },
            "start"_a, "stop"_a,
            nb::sig("def _read_rows(self, start: int, stop: int) -> "
                    "numpy.typing.NDArray[numpy.int8]"),
            "A-scans ``start`` to ``stop - 1`` as a new (count, scanlen) int8 array.\n"
            "\n"
            "A deferred scan reads only the stored chunks that hold them and stays deferred.  "
            "IndexError when ``stop`` passes the number of A-scans.")
        .def(
            "_take_rows",
            [](const sam_scan& s, const input_vector<std::int64_t>& rows) {
                // row_indices runs first, so a negative index raises before any row is read.
                return owned_matrix(take_rows(s, row_indices(rows)));
            },
            "rows"_a,
            nb::sig("def _take_rows(self, rows: numpy.typing.NDArray[numpy.int64]) -> "
                    "numpy.typing.NDArray[numpy.int8]"),
            "The A-scans of the given row indices (any order, repeats allowed) as a new "
            "(len(rows), scanlen) int8 array.\n"
            "\n"
            "A deferred scan reads only the stored chunks that hold them, each once, and stays "
            "deferred.  IndexError for an index outside 0 .. number of A-scans - 1.")
        .def_prop_ro(
            "_chunk_rows",
            [](const sam_scan& s) -> std::uint64_t { return s.lazy ? s.lazy->chunk_rows() : 0; },
            "A-scans per stored chunk of a deferred scan's file (0 when loaded, or when the "
            "file does not store its samples in chunks of whole rows).")
        .def(
            "time",
            [](const sam_scan& s, std::optional<std::uint64_t> index) {
                // The test is whether an index was given, not its value, so 0 means the first
                // A-scan and not the whole scan. Without an index the result equals timescale.
                return owned_vector(index ? scan_time(s, *index) : s.header.time(0, -1));
            },
            "index"_a.none() = nb::none(),
            nb::sig("def time(self, index: int | None = None) -> "
                    "numpy.typing.NDArray[numpy.float64]"),
            "Time axis in ns for the scan (or for one A-scan when ``index`` is given, offset by "
            "its start).")
        .def(
            "header_hash", [](const sam_scan& s) { return s.header.stable_hash(); },
            "Stable hash of the header.")
        .def(
            "normalized_data", [](const sam_scan& s) { return owned_matrix(normalized_data(s)); },
            nb::sig("def normalized_data(self) -> numpy.typing.NDArray[numpy.float32]"),
            "Signal data normalized to the range [-1, 127/128] as float32 (int8 samples divided "
            "by 128).")
        .def(
            "set_labels",
            [](sam_scan& s, const exact_array<std::int8_t, nb::ndim<1>>& values,
               std::vector<std::string> names) {
                // Everything after this line uses the checked array, and an error can refer to the
                // argument by its name, labels.
                const input_vector<std::int8_t> labels = values.checked("labels");
                // The values are copied into a vector of their own, so later writes to the
                // caller's array do not reach the scan's labels.
                set_labels(s, std::vector<std::int8_t>(labels.data(), labels.data() + labels.size()),
                           std::move(names));
            },
            "labels"_a, "label_names"_a = std::vector<std::string>{},
            nb::sig("def set_labels(self, labels: numpy.typing.NDArray[numpy.int8], label_names: "
                    "collections.abc.Sequence[str] = []) -> None"),
            "Replace the labels after checking them against the scan.\n"
            "\n"
            "Parameters\n"
            "----------\n"
            "labels : numpy.ndarray\n    One int8 value per A-scan.\n"
            "label_names : list of str, optional\n    Class names by value.\n"
            "\n"
            "Raises\n"
            "------\n"
            "ValueError\n    If the labels do not fit the scan or are inconsistent with the "
            "names.")
        .def(
            "to_h5sam", [](const sam_scan& s, const std::string& path) { write_scan_file(path, s); },
            "Write the scan (data, header, labels, starts) to a .h5sam file.")
        .def(
            "copy", [](const sam_scan& s) { return sam_scan(s); }, "Return a deep copy of the scan.")
        .def("_assign", [](sam_scan& s, const sam_scan& other) { s = other; })
        // C-scan image and grid operations.
        .def(
            "image",
            [](const sam_scan& s, const std::string& mode) {
                // image returns a variant whose element type depends on the mode. nb::cast turns
                // either matrix into an nb::object, which gives the visitor the single return type
                // that std::visit requires.
                return std::visit([](auto&& a) { return nb::cast(owned_matrix(std::move(a))); },
                                  image(s, mode));
            },
            "mode"_a,
            nb::sig("def image(self, mode: str) -> numpy.typing.NDArray[numpy.float32] | "
                    "numpy.typing.NDArray[numpy.int8]"),
            image_doc)
        .def("_rotate", &rotate, "degrees"_a, rotate_doc)
        .def("_rotated", &rotated, "degrees"_a,
             "Return a copy with the spatial grid rotated clockwise by 90, 180 or 270 degrees "
             "(see ``_rotate``).")
        .def("_mirror", &mirror, "orientation"_a, mirror_doc)
        .def("_mirrored", &mirrored, "orientation"_a,
             "Return a copy mirrored across the 'x' or 'y' axis (see ``_mirror``).")
        .def("_rectangle_select", &cropped_to_rectangle, "line_start"_a, "line_end"_a, "col_start"_a,
             "col_end"_a, rectangle_doc)
        .def("_rectangle_select_ip", &crop_to_rectangle, "line_start"_a, "line_end"_a, "col_start"_a,
             "col_end"_a,
             "Keep only the given sub-rectangle of the spatial grid in place (see "
             "``_rectangle_select``).")
        // Time-axis operations.
        .def(
            "_downsample",
            [](sam_scan& s, std::uint64_t factor, const std::string& mode) {
                // The mode text is parsed while the arguments are being prepared, so a parser
                // error leaves the scan unchanged.
                downsample(s, factor, parse_downsample_mode(mode));
            },
            "factor"_a, "mode"_a = "decimate", downsample_doc)
        .def(
            "_downsampled",
            [](const sam_scan& s, std::uint64_t factor, const std::string& mode) {
                // This form reads the mode through another function than _downsample does, so a
                // change to the accepted names has to look at both parsers.
                return downsampled(s, factor, downsample_mode_or_decimate(mode));
            },
            "factor"_a, "mode"_a = "decimate", "Return a downsampled copy of the scan.")
        .def("_time_range_select", &cropped_to_time_range, "start_time"_a, "end_time"_a,
             "Return a copy truncated to the given time range in nanoseconds.")
        .def("_time_range_select_ip", &crop_to_time_range, "start_time"_a, "end_time"_a,
             "Truncate the signals in place to the given time range in nanoseconds.")
        .def("_zgate_copy", &zgated, "threshold"_a, "length"_a, zgate_doc)
        .def("_zgate_ip", &zgate, "threshold"_a, "length"_a,
             "Apply threshold-based gating in place (see ``_zgate_copy``).")
        // Short-time spectra.
        .def(
            "_compute_stft",
            [](const sam_scan& s, std::uint64_t nperseg, std::uint64_t noverlap) {
                // Segments start nperseg - noverlap samples apart, 128 with the defaults. The
                // vectors and the cube are moved into the arrays, and their order in the tuple has
                // to agree with the signature text below.
                stft_result r = stft(s, nperseg, noverlap);
                return std::make_tuple(owned_vector(std::move(r.freqs)),
                                       owned_vector(std::move(r.times)), owned_cube(std::move(r.zxx)));
            },
            "nperseg"_a = 256, "noverlap"_a = 128,
            nb::sig("def _compute_stft(self, nperseg: int = 256, noverlap: int = 128) -> "
                    "tuple[numpy.typing.NDArray[numpy.float32], "
                    "numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.complex64]]"),
            stft_doc)
        .def(
            "psd",
            [](const sam_scan& s, std::uint64_t nperseg, std::uint64_t noverlap) {
                // Welch's method averages over the segments, so there is no time axis: the result
                // is one row of frequencies per A-scan, a matrix where the other two spectra
                // return a cube.
                psd_result r = welch_psd(s, nperseg, noverlap);
                return std::make_tuple(owned_vector(std::move(r.freqs)), owned_matrix(std::move(r.psd)));
            },
            "nperseg"_a = 256, "noverlap"_a = 128,
            nb::sig("def psd(self, nperseg: int = 256, noverlap: int = 128) -> "
                    "tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32]]"),
            psd_doc)
        .def(
            "power_spectrogram",
            [](const sam_scan& s, std::uint64_t nperseg, std::uint64_t noverlap) {
                // Same tuple layout as _compute_stft, but the cube holds real power values instead
                // of complex ones, as the signature text states.
                spectrogram_result r = spectrogram_psd(s, nperseg, noverlap);
                return std::make_tuple(owned_vector(std::move(r.freqs)),
                                       owned_vector(std::move(r.times)), owned_cube(std::move(r.sxx)));
            },
            "nperseg"_a = 256, "noverlap"_a = 128,
            nb::sig("def power_spectrogram(self, nperseg: int = 256, noverlap: int = 128) -> "
                    "tuple[numpy.typing.NDArray[numpy.float32], "
                    "numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32]]"),
            spectrogram_doc);
    // Adds the two pickling methods to the same class object.
    bind_scan_pickling(cls);
}

// ---------------------------------------------------------------------------
// Pickling (also behind copy.copy and copy.deepcopy). A loaded scan carries
// its samples, read through the `data` view; a deferred one carries its path
// and is opened deferred again, so its samples stay on disk. Both carry the
// header, labels, starts and path as they are now (they may have been changed
// since the file was read), restored field by field.
namespace {

// Goes up whenever the order, number or meaning of the state's items changes. require_state
// compares it exactly, so a state of another layout is refused instead of being read at the wrong
// positions.
constexpr int scan_state_version = 1;

// Writes seven items: version, kind, path, header, labels, starts and a last item that depends on
// the kind, the row count when deferred and the sample array when loaded. It takes the Python
// object rather than the scan, because starts and data are read through the properties bound
// above.
nb::tuple scan_state(nb::handle self) {
    const sam_scan& s = nb::cast<const sam_scan&>(self);
    // Header and labels are copied, so later changes to the scan do not reach a state that has
    // already been taken.
    nb::object header = nb::cast(sam_header(s.header));
    nb::object labels = nb::cast(sam_labels(s.samlabels));
    // Asked before data is read, because that property loads the samples and pickling a deferred
    // scan would then pull its whole signal into memory. The row count in the last item lets
    // set_scan_state notice that the file has changed.
    if (!s.loaded())
        return nb::make_tuple(scan_state_version, "deferred", s.path, header, labels,
                              self.attr("starts"), s.size());
    // The data item is a view and not a copy, so it shows the live samples until the state is
    // pickled. With copy.copy and copy.deepcopy the separation is completed by set_scan_state,
    // which copies the samples into a new matrix.
    return nb::make_tuple(scan_state_version, "loaded", s.path, header, labels, self.attr("starts"),
                          self.attr("data"));
}

// Reads the tuple at the positions scan_state writes. Everything is gathered in a local scan and
// the object at self is constructed in the last statement, so a bad item, an unreadable file or a
// wrong row count throws while self is still unconstructed.
void set_scan_state(sam_scan* self, const nb::tuple& state) {
    // Has to come first: the reads below index up to item 6 and rely on there being exactly 7
    // items.
    require_state(state, scan_state_version, 7, "SAMScan");
    const auto kind = checked_value<std::string>(state[1], state_item("SAMScan", 1, "kind"), "a str");
    auto path = checked_value<std::string>(state[2], state_item("SAMScan", 2, "path"), "a str");
    sam_scan s;
    if (kind == "deferred") {
        // Read before the file is opened, so that a malformed count fails without any file access.
        const auto rows = checked_integer<std::uint64_t>(state[6], state_item("SAMScan", 6, "rows"));
        // The second argument asks for deferred loading, so the samples stay on disk. The file
        // must be found under the pickled path by the process that restores the state.
        s = load_scan_file(path, true);
        // Labels and starts in the state belong to particular A-scans. If the file held 100 when
        // pickled and holds 120 now, they would no longer line up with the samples, so the state
        // is refused.
        if (s.size() != rows)
            throw std::runtime_error("SAMScan.__setstate__: " + path + " holds " +
                                     std::to_string(s.size()) + " A-scans, the pickled scan " +
                                     std::to_string(rows));
    } else if (kind == "loaded") {
        // The check covers element type and number of dimensions; a state edited to hold a list or
        // a float array stops here with an error that names item 6.
        const auto data = checked_value<input_matrix<std::int8_t>>(
            state[6], state_item("SAMScan", 6, "data"), "an int8 2-D array");
        matrix<std::int8_t> m(data.shape(0), data.shape(1));
        // size() counts samples, which is also the number of bytes because an int8 sample takes
        // one byte. The test keeps null pointers away from memcpy when the matrix is empty.
        if (m.size() != 0) std::memcpy(m.mutable_base(), data.data(), m.size());
        s.data = std::move(m);
    } else {
        // Reached when the version and length are right but the kind is neither of the two that
        // scan_state writes.
        throw std::invalid_argument("SAMScan.__setstate__: unknown scan state '" + kind + "'");
    }
    // Set after the branches on purpose: in the deferred case the whole of s was replaced by what
    // the file holds, and a header assigned earlier would be lost. The pickled header must win,
    // since it may have been changed after the file was read.
    s.header = state_object<sam_header>(state[3], state_item("SAMScan", 3, "header"), "a SAMHeader");
    s.samlabels = state_object<sam_labels>(state[4], state_item("SAMScan", 4, "labels"), "a SAMLabels");
    // Stays empty when the state holds None, which keeps a scan without starts distinct from one
    // with an empty vector.
    std::optional<std::vector<std::int32_t>> starts;
    if (!state[5].is_none()) {
        const auto v = checked_value<input_vector<std::int32_t>>(
            state[5], state_item("SAMScan", 5, "starts"), "an int32 1-D array or None");
        // Copies the values out, so the scan does not depend on the array inside the state.
        starts.emplace(v.data(), v.data() + v.shape(0));
    }
    // Assigned even when empty, because that clears starts which the file may have supplied but
    // the pickled scan no longer had.
    s.starts = std::move(starts);
    // Moved only now, since the deferred branch still needs the text for opening the file and for
    // its error message.
    s.path = std::move(path);
    // As in __init__, self is raw memory and the scan is built there from the finished local one.
    new (self) sam_scan(std::move(s));
}

// __setstate__ takes a sam_scan pointer as its first parameter because nanobind passes it an
// instance that has been allocated but not constructed, just as for __init__. A reference to a
// finished scan would be wrong there.
void bind_scan_pickling(nb::class_<sam_scan>& cls) {
    cls.def("__getstate__", &scan_state, nb::sig(getstate_sig))
        .def("__setstate__", &set_scan_state, nb::sig(setstate_sig));
}

}  // namespace

}  // namespace sonivex::bindings
