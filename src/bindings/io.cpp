// Functions of the _sonivex.io submodule.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "bindings.hpp"
#include "checked_cast.hpp"
#include "exact_convert.hpp"
#include "numpy_convert.hpp"
#include "physics_convert.hpp"
#include "progress_hooks.hpp"
#include "sonivex/io/h5sam.hpp"
#include "sonivex/io/h5samd.hpp"
#include "sonivex/io/screen.hpp"
#include "sonivex/io/storage.hpp"
#include "starts_convert.hpp"
#include "storage_convert.hpp"

namespace sonivex::bindings {

// Registers the functions of the io submodule that work on whole files: reading and writing
// .h5sam, reading .h5samd, converting one into the other, and inspecting a file's metadata,
// storage and soundness. The lambdas are thin: they check and convert the Python arguments, call
// the core function and wrap what it returns, moving sample matrices into numpy arrays. Progress
// callbacks go through python_progress, pad values through checked_pad_value. The public and the
// underscore converter end in the same core function. The last step hands the module to
// bind_io_streaming, which adds the piecewise and streaming members.
void bind_io(nb::module_& m) {
    using namespace nb::literals;
    m.def(
        "read_h5sam",
        [](const std::string& path) {
            scan_file_contents c = read_h5sam(path);
            nb::object starts = nb::none();
            // starts is dereferenced only when the file has them; otherwise the None set above is
            // what the caller gets.
            if (c.starts) starts = nb::cast(owned_vector(std::move(*c.starts)));
            // The contents are a local of this call, so their parts can be moved out instead of
            // copied. The order of the tuple is part of the interface and is repeated in the
            // signature below.
            return nb::make_tuple(owned_matrix(std::move(c.data)), std::move(c.header),
                                  std::move(c.labels), starts);
        },
        "path"_a,
        nb::sig("def read_h5sam(path: str) -> tuple[numpy.typing.NDArray[numpy.int8], "
                "_sonivex.SAMHeader, _sonivex.SAMLabels, numpy.typing.NDArray[numpy.int32] | None]"),
        "Read a .h5sam file.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "path : str\n    Path to the .h5sam file.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "tuple\n    The int8 signal array (n_signals, scanlen), the header, the labels and the "
        "per-scan start indices (or None).");
    m.def(
        "write_h5sam",
        [](const std::string& path, const exact_array<std::int8_t, nb::ndim<2>>& samples,
           const sam_header& header, const sam_labels& samlabels, std::optional<int32_sequence> starts) {
            // Kept as a named local so that the checked array lives until write_h5sam returns, as
            // the view passed on is taken from it.
            const input_matrix<std::int8_t> data = samples.checked("data");
            write_h5sam(path, view_of(data), header, samlabels, starts_from_python(std::move(starts)));
        },
        "path"_a, "data"_a, "header"_a, "samlabels"_a, "starts"_a.none() = nb::none(),
        nb::sig("def write_h5sam(path: str, data: numpy.typing.NDArray[numpy.int8], header: "
                "_sonivex.SAMHeader, samlabels: _sonivex.SAMLabels, starts: "
                "collections.abc.Sequence[int] | None = None) -> None"),
        "Write an int8 signal array plus header, labels and optional starts to a .h5sam file.");
    m.def(
        "read_h5samd",
        [](const std::string& path, std::optional<nb::callable> progress) {
            // The callback is wrapped even when none was given. commit in io_streaming.cpp does
            // the same with an empty optional, to let Ctrl-C stop long work.
            return read_h5samd(path, python_progress(std::move(progress)));
        },
        "path"_a, nb::kw_only(), "progress"_a.none() = nb::none(),
        nb::sig("def read_h5samd(path: str, *, progress: collections.abc.Callable[[int, int], "
                "object] | None = None) -> _sonivex.SAMDataset"),
        "Read a .h5samd file as a :class:`SAMDataset`.");
    m.def(
        "convert_h5sam_to_h5samd",
        [](const std::vector<std::string>& input_paths, const std::string& output_path, double pad_value,
           std::optional<bool> unsupervised, std::optional<nb::callable> progress) {
            // The core takes unsupervised before the pad value, while the Python signature has
            // them the other way round. Physics and storage type are not passed, so the core's own
            // defaults apply here.
            convert_h5sam_to_h5samd(input_paths, output_path, unsupervised, checked_pad_value(pad_value),
                                    python_progress(std::move(progress)));
        },
        "input_paths"_a, "output_path"_a, "pad_value"_a = 0.0, "unsupervised"_a.none() = nb::none(),
        nb::kw_only(), "progress"_a.none() = nb::none(),
        nb::sig("def convert_h5sam_to_h5samd(input_paths: collections.abc.Sequence[str], "
                "output_path: str, pad_value: float = 0.0, unsupervised: bool | None = None, *, "
                "progress: collections.abc.Callable[[int, int], object] | None = None) -> None"),
        "Convert one or more .h5sam files into a .h5samd dataset, padding to the longest scan "
        "length.");
    m.def(
        "_convert_h5sam_to_h5samd",
        [](const std::vector<std::string>& input_paths, const std::string& output_path, double pad_value,
           std::optional<bool> unsupervised, std::optional<physics_tuple> physics,
           std::optional<nb::callable> progress, const std::string& dtype) {
            // A named local, because physics_pointer below derives a pointer from it that has to
            // stay valid for the whole conversion. None from Python arrives as an empty optional.
            const std::optional<dataset_physics> p = physics_from(std::move(physics));
            // Same argument order as in the public converter: unsupervised first, then the pad
            // value. The dtype string is turned into a storage type in the same call, so an
            // unknown name is refused before the conversion starts.
            convert_h5sam_to_h5samd(input_paths, output_path, unsupervised, checked_pad_value(pad_value),
                                    python_progress(std::move(progress)), physics_pointer(p),
                                    storage_of(dtype));
        },
        "input_paths"_a, "output_path"_a, "pad_value"_a, "unsupervised"_a.none(), "physics"_a.none(),
        nb::kw_only(), "progress"_a.none() = nb::none(), "dtype"_a = "float32",
        nb::sig("def _convert_h5sam_to_h5samd(input_paths: collections.abc.Sequence[str], "
                "output_path: str, pad_value: float, unsupervised: bool | None, "
                "physics: " SONIVEX_PHYSICS_TYPE
                " | None, *, progress: collections.abc.Callable[[int, int], "
                "object] | None = None, dtype: str = 'float32') -> None"),
        "``convert_h5sam_to_h5samd`` that also writes the cubes' physics (one entry per input) "
        "after everything else.");
    m.def(
        "_read_h5sam_metadata",
        [](const std::string& path) {
            lazy_scan_contents c = read_h5sam_metadata(path);
            nb::dict d;
            // The extents are asked of the open source, so both have to be taken before it is
            // dropped below.
            d["rows"] = c.source->rows();
            d["cols"] = c.source->cols();
            // Lets go of the source as soon as the extents are known, so the file is not held
            // while the rest of the dict is built. The header is a separate member and is still
            // there to be moved.
            c.source.reset();
            d["header"] = std::move(c.header);
            return d;
        },
        "path"_a, nb::sig("def _read_h5sam_metadata(path: str) -> dict[str, typing.Any]"),
        "The header of a .h5sam file (``header``) and the extents of its ``data`` (``rows``, "
        "``cols``), as the converter's first pass reads them: the samples are not read and the "
        "header is not checked against the extents.");
    m.def(
        "_describe_storage",
        [](const std::string& path) {
            nb::list out;
            for (const stored_dataset& d : describe_storage(path)) {
                nb::dict entry;
                entry["name"] = d.name;
                // nb::cast turns the vector into a list, and nb::tuple turns that into the tuple
                // the docstring promises; a 2-D dataset of 100 x 2000 gives (100, 2000).
                entry["shape"] = nb::tuple(nb::cast(d.shape));
                entry["type"] = d.type;
                entry["element_bytes"] = d.element_bytes;
                // An empty chunk list becomes None, so a caller can tell an unchunked dataset
                // without testing a length. Both branches are wrapped in nb::object because the
                // conditional operator needs one common type for nb::none and nb::tuple.
                entry["chunks"] = d.chunks.empty() ? nb::object(nb::none())
                                                   : nb::object(nb::tuple(nb::cast(d.chunks)));
                // Left as a list, unlike shape and chunks; a dataset without filters gives an
                // empty one.
                entry["filters"] = nb::cast(d.filters);
                entry["stored_bytes"] = d.stored_bytes;
                out.append(entry);
            }
            return out;
        },
        "path"_a, nb::sig("def _describe_storage(path: str) -> list[dict[str, object]]"),
        "How the root datasets of an HDF5 file are stored, read from its metadata only.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "list of dict\n"
        "    One per dataset, in name order: ``name``, ``shape`` (tuple), ``type`` ('int8', "
        "'float32', ..., 'string' or 'other'), ``element_bytes``, ``chunks`` (tuple or None), "
        "``filters`` (list of str such as 'deflate 3') and ``stored_bytes`` (on disk).");
    // Called for its exceptions alone: the lambda returns nothing, so Python gets None when the
    // walk finishes and an error otherwise. The path is the one argument, which makes it easy to
    // run in a child process.
    m.def(
        "_screen_file", [](const std::string& path) { screen_file(path); }, "path"_a,
        nb::sig("def _screen_file(path: str) -> None"),
        "Walk everything an HDF5 file declares: every object reachable from the root group, "
        "every attribute decoded and read, every dataset of at most 16 MiB read whole, and the "
        "storage of every larger one (each allocated chunk, or its contiguous block) checked to "
        "lie inside the file. Returns None for a file that passes.\n"
        "\n"
        "Raises\n"
        "------\n"
        "RuntimeError\n"
        "    ``screen_file(<path>): <problem>`` for anything the library reports or the walk "
        "finds out of place.\n"
        "\n"
        "Notes\n"
        "-----\n"
        "A corrupt file can crash the HDF5 library or make it loop forever; call this in a "
        "process that may die (``sonivex.check_file`` does).");
    // Adds the underscore classes and functions of io_streaming.cpp to this same module, so from
    // Python they sit next to the ones above.
    bind_io_streaming(m);
}

}  // namespace sonivex::bindings
