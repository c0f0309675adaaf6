// Underscore members of _sonivex.io behind the out-of-core and distributed
// layers of sonivex: row access to file matrices, piecewise .h5samd writing,
// chunks compressed away from the writer, and file-to-file operations.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "bindings.hpp"
#include "exact_convert.hpp"
#include "numpy_convert.hpp"
#include "physics_convert.hpp"
#include "pickling.hpp"
#include "progress_hooks.hpp"
#include "sonivex/io/h5sam.hpp"
#include "sonivex/io/h5samd.hpp"
#include "sonivex/io/h5samd_stream.hpp"
#include "sonivex/io/matrix_file.hpp"
#include "starts_convert.hpp"
#include "storage_convert.hpp"

namespace sonivex::bindings {

namespace {

using namespace nb::literals;

// ------------------------------------------------------------ _MatrixFile

matrix_element element_of(const std::string& dtype) {
    // Names are matched exactly. These are the types rows are handed out in, which is a different
    // set from the storage types of the writers: 'float16' can be written, yet it is refused here.
    if (dtype == "int8") return matrix_element::int8;
    if (dtype == "float32") return matrix_element::float32;
    throw std::invalid_argument("dtype must be 'int8' or 'float32', got '" + dtype + "'");
}

// Holds the file's own lock, taken without the interpreter lock (a reader
// holding the file's lock may be waiting for the interpreter's).
std::unique_lock<std::mutex> hold_file(const matrix_file& m) {
    // Deferred, so that the mutex is not touched while this thread still holds the interpreter
    // lock. Otherwise one thread could hold the interpreter lock and wait for the file, while
    // another holds the file and waits for the interpreter lock, and neither would go on.
    std::unique_lock<std::mutex> hold(m.lock(), std::defer_lock);
    nb::gil_scoped_release unlocked;
    hold.lock();
    // The interpreter lock is taken back on leaving this function, with the file's lock already
    // held. That order is the one the readers use too, so the two locks cannot block each other.
    return hold;
}

// The common body of read and take. It allocates count rows of the matrix's element type, lets the
// callback fill them through an untyped pointer and hands the buffer to numpy. With a count of 0
// the result is an array of 0 rows and the full width.
template <class Read>
nb::object read_matrix_rows(matrix_file& m, std::uint64_t count, Read&& read) {
    // Held until the array is built. The reads give up the interpreter lock while inflating, and
    // during that time another Python thread could otherwise read from or close the same file.
    const std::unique_lock<std::mutex> hold = hold_file(m);
    // Not zero-filled first: the read writes every element (as the whole-matrix
    // reads do), and the pages are faulted in by the threads that inflate.
    if (m.element() == matrix_element::int8) {
        // The buffer's type has to follow m.element(), because the callback sees only a void
        // pointer and cannot notice a buffer of the wrong element size.
        matrix<std::int8_t> out = matrix<std::int8_t>::uninitialized(count, m.cols());
        read(static_cast<void*>(out.mutable_base()));
        return nb::cast(owned_matrix(std::move(out)));
    }
    matrix<float> out = matrix<float>::uninitialized(count, m.cols());
    read(static_cast<void*>(out.mutable_base()));
    return nb::cast(owned_matrix(std::move(out)));
}

// Copies signed numpy indices into the unsigned list the core takes. The order and any repeats are
// kept; an index past the last row is not detected here, since the function does not know the row
// count.
std::vector<std::uint64_t> row_list(const input_vector<std::int64_t>& rows) {
    std::vector<std::uint64_t> out(rows.shape(0));
    const std::int64_t* values = rows.data();
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Negative indices do not count from the end as they do in numpy. Without this test, -1
        // would turn into 2**64 - 1 in the cast below.
        if (values[i] < 0) throw std::out_of_range("row index out of range");
        out[i] = static_cast<std::uint64_t>(values[i]);
    }
    return out;
}

// A macro and not a constant, because it is joined to neighbouring string literals inside nb::sig.
// read and take share it.
#define SONIVEX_ROWS_ARRAY "numpy.typing.NDArray[numpy.int8] | numpy.typing.NDArray[numpy.float32]"

// read, take and close hold the file's lock while they work; the properties are answered without
// it.
void bind_matrix_file(nb::module_& io) {
    nb::class_<matrix_file>(io, "_MatrixFile",
                            "A 2-D dataset of an HDF5 file kept open to read chosen rows: only the "
                            "stored chunks that hold them are read, inflated on every core.")
        .def(
            "__init__",
            [](matrix_file* self, const std::string& path, const std::string& name,
               const std::string& dtype) {
                // nanobind passes raw storage to __init__. If the dtype is unknown or the file
                // cannot be opened, this throws before an object exists, and nothing has to be
                // torn down.
                new (self) matrix_file(path, name, element_of(dtype));
                // Inflating runs without the interpreter lock: threads reading
                // files (a threaded Dask scheduler) overlap there, while every
                // HDF5 call still happens under the lock.
                self->set_outside_lock([](const std::function<void()>& work) {
                    // The work passed in runs without the interpreter lock and so must not touch
                    // Python objects. The lock is taken back when this scope ends, also when the
                    // work throws.
                    nb::gil_scoped_release unlocked;
                    work();
                });
            },
            "path"_a, "name"_a, "dtype"_a,
            "Open dataset ``name`` of ``path`` read-only, read as ``dtype`` ('int8' or 'float32').")
        .def_prop_ro("path", &matrix_file::path)
        .def_prop_ro("name", &matrix_file::name)
        .def_prop_ro("dtype",
                     [](const matrix_file& m) {
                         return m.element() == matrix_element::int8 ? "int8" : "float32";
                     })
        .def_prop_ro("shape", [](const matrix_file& m) { return std::make_pair(m.rows(), m.cols()); })
        .def_prop_ro("chunk_rows", &matrix_file::chunk_rows,
                     "Rows per stored chunk; 0 when the dataset is not stored in whole-row chunks.")
        .def_prop_ro("is_open", &matrix_file::is_open)
        .def_prop_ro(
            "_identity", [](const matrix_file& m) { return identity_tuple(m.identity()); },
            nb::sig("def _identity(self) -> tuple[int, int, int, int]"),
            "The file as it was opened: (device, inode, size, modification time in ns). Reads refuse to "
            "go on once the file differs "
            "(FileChangedError).")
        .def(
            "read",
            [](matrix_file& m, std::uint64_t start, std::uint64_t stop) {
                // Makes a reversed range empty, as a Python slice would, and keeps the unsigned
                // subtraction below from wrapping: for 5 and 3, stop - start would be 2**64 - 2,
                // whereas now it is 0.
                if (stop < start) stop = start;
                return read_matrix_rows(m, stop - start,
                                        [&](void* out) { m.read_range(start, stop - start, out); });
            },
            "start"_a, "stop"_a, nb::sig("def read(self, start: int, stop: int) -> " SONIVEX_ROWS_ARRAY),
            "Rows ``start`` to ``stop - 1`` as a new array (IndexError past the end).")
        .def(
            "take",
            [](matrix_file& m, const input_vector<std::int64_t>& rows) {
                // The indices are copied before hold_file gives up the interpreter lock, so a
                // thread that changes the numpy array meanwhile cannot alter the rows being read.
                const std::vector<std::uint64_t> list = row_list(rows);
                // The size of the list is the number of rows in the result, repeats included: [2,
                // 2, 0] gives three rows, the first two equal.
                return read_matrix_rows(m, list.size(), [&](void* out) { m.read_rows(list, out); });
            },
            "rows"_a,
            nb::sig("def take(self, rows: numpy.typing.NDArray[numpy.int64]) -> " SONIVEX_ROWS_ARRAY),
            "The listed rows (any order, repeats allowed) as a new array; every chunk is read "
            "once.")
        .def(
            "close",
            [](matrix_file& m) {
                // Waits for a read under way in another thread, which keeps this lock for its
                // whole duration, so the file is not closed beneath it.
                const std::unique_lock<std::mutex> hold = hold_file(m);
                m.close();
            },
            "Close the file (later reads raise RuntimeError).");
}

// ------------------------------------------------------------ _PackedChunks

// Rows compressed into a matrix's chunks away from its writer (on a worker);
// the writer takes them only for a matrix of the same width, chunk rows and
// level, so they land exactly as its own compression would have stored them.
struct packed_chunks {
    // One compressed byte string per chunk, in row order. The rows of a partly filled last chunk
    // are padded with zeros before compression.
    std::vector<std::vector<unsigned char>> chunks;
    // rows counts the real rows without the padding: 10 rows in chunks of 4 make 3 chunks, the
    // last with 2 rows of zeros, and rows stays 10. cols counts elements, not bytes.
    std::uint64_t rows = 0, cols = 0, chunk_rows = 0;
    int level = 0;
    // The default matters for unpickling: a version 1 state carries no element type and leaves
    // this value as it is.
    float_storage storage = float_storage::float32;
};

// float32 chunks keep the state of version 1; float16 ones add the type.
constexpr int packed_state_version = 1;
// A version 2 state has 7 items instead of 6, the element type being the last one.
constexpr int packed_halves_state_version = 2;

// No __init__ is bound, so in Python an instance comes from _deflate_chunks or from unpickling.
void bind_packed_chunks(nb::module_& io) {
    nb::class_<packed_chunks>(io, "_PackedChunks",
                              "Rows of a float32 matrix compressed into its stored chunks "
                              "(see ``_deflate_chunks``), for ``_DatasetWriter.append_packed``.")
        .def_ro("rows", &packed_chunks::rows)
        .def_ro("cols", &packed_chunks::cols)
        .def_ro("chunk_rows", &packed_chunks::chunk_rows)
        .def_ro("level", &packed_chunks::level)
        .def_prop_ro(
            "dtype", [](const packed_chunks& p) { return storage_name(p.storage); },
            "The element type the chunks store ('float32' or 'float16').")
        .def_prop_ro(
            "nbytes",
            [](const packed_chunks& p) {
                std::size_t n = 0;
                for (const auto& c : p.chunks) n += c.size();
                return n;
            },
            "Compressed size in bytes.")
        .def(
            "__getstate__",
            [](const packed_chunks& p) {
                nb::list chunks;
                // Copied with their explicit length, because compressed data can contain zero
                // bytes anywhere.
                for (const auto& c : p.chunks) chunks.append(nb::bytes(c.data(), c.size()));
                // The type is appended at the end, so items 1 to 5 mean the same in both versions
                // and __setstate__ can read them with one piece of code.
                if (p.storage == float_storage::float16)
                    return nb::make_tuple(packed_halves_state_version, p.rows, p.cols, p.chunk_rows,
                                          p.level, chunks, storage_name(p.storage));
                return nb::make_tuple(packed_state_version, p.rows, p.cols, p.chunk_rows, p.level,
                                      chunks);
            },
            nb::sig(getstate_sig))
        .def(
            "__setstate__",
            [](packed_chunks* self, const nb::tuple& state) {
                // The length alone selects the layout to check against. A tuple of any length
                // other than 7 goes to the version 1 check, which expects 6 items.
                const bool halves = state.size() == 7;
                if (halves)
                    require_state(state, packed_halves_state_version, 7, "_PackedChunks");
                else
                    require_state(state, packed_state_version, 6, "_PackedChunks");
                // Filled aside: self is constructed only after the last item has been accepted, so
                // a malformed state does not leave a half-filled object.
                packed_chunks p;
                // Runs for version 2 only, as state[6] does not exist in a version 1 tuple.
                if (halves)
                    p.storage = storage_of(checked_value<std::string>(
                        state[6], state_item("_PackedChunks", 6, "dtype"), "a str"));
                // Items are read by position. The index in state[...] and the one given to
                // state_item have to change together, or an error message would point at the wrong
                // item.
                p.rows =
                    checked_integer<std::uint64_t>(state[1], state_item("_PackedChunks", 1, "rows"));
                p.cols =
                    checked_integer<std::uint64_t>(state[2], state_item("_PackedChunks", 2, "cols"));
                p.chunk_rows = checked_integer<std::uint64_t>(
                    state[3], state_item("_PackedChunks", 3, "chunk_rows"));
                p.level = checked_integer<int>(state[4], state_item("_PackedChunks", 4, "level"));
                const std::string chunks = state_item("_PackedChunks", 5, "chunks");
                // The type has to be checked by hand, since nb::borrow takes the object as a list
                // without looking at it.
                if (!PyList_Check(state[5].ptr())) throw_wrong_type(state[5], chunks, "a list of bytes");
                for (nb::handle c : nb::borrow<nb::list>(state[5])) {
                    // Entries are checked one by one for the same reason: the list may hold
                    // anything, and the pointer and size below are meaningful for bytes objects
                    // only.
                    if (!PyBytes_Check(c.ptr())) throw_wrong_type(c, chunks + " entries", "bytes");
                    const nb::bytes b = nb::borrow<nb::bytes>(c);
                    // The detour through a void pointer turns char data into unsigned char with
                    // static_cast alone. The length comes from b.size() and not from a terminator,
                    // as zero bytes belong to the data.
                    const auto* data =
                        static_cast<const unsigned char*>(static_cast<const void*>(b.c_str()));
                    p.chunks.emplace_back(data, data + b.size());
                }
                new (self) packed_chunks(std::move(p));
            },
            nb::sig(setstate_sig));

    io.def(
        "_deflate_chunks",
        [](const input_matrix<float>& block, std::uint64_t chunk_rows, int level,
           const std::string& dtype) {
            // Rows cannot be divided into chunks of zero rows, so this is refused before any work.
            // A chunk_rows larger than the block is fine and gives one padded chunk.
            if (chunk_rows == 0) throw std::invalid_argument("chunk_rows must be at least 1");
            // Both ends are allowed: 0 and 12 pass, -1 and 13 do not.
            if (level < 0 || level > 12) throw std::invalid_argument("level must lie in 0..12");
            packed_chunks p;
            p.rows = block.shape(0);
            p.cols = block.shape(1);
            p.chunk_rows = chunk_rows;
            p.level = level;
            p.storage = storage_of(dtype);
            // Stateless compression of an input the call keeps alive: other
            // threads run meanwhile.
            nb::gil_scoped_release unlocked;
            // The row size is that of the float32 input whatever the storage type: 1000 columns
            // make 4000 bytes per row, even when the chunks are to hold float16. The target type
            // is passed separately.
            p.chunks = deflate_chunks(block.data(), p.rows, p.cols * sizeof(float), chunk_rows, level,
                                      p.storage);
            // A plain C++ value is returned. nanobind turns it into a Python object after the
            // lambda has ended, when the interpreter lock is held again.
            return p;
        },
        "block"_a, "chunk_rows"_a, "level"_a = 3, "dtype"_a = "float32",
        "Compress the rows of a float32 matrix into stored chunks of ``chunk_rows`` rows (the last "
        "one zero-padded), without the interpreter lock, on every core.");
}

// ------------------------------------------------------------ _DatasetWriter

// A piecewise writer of the core and the target it was made for.
template <class Writer, const char* Operation>
struct piecewise_writer {
    // Kept beside the writer so that errors and the path property still work after the writer is
    // gone.
    std::string path;
    // Null means closed: after commit, after abort or after a failed step. is_open and writer_step
    // both go by this pointer.
    std::unique_ptr<Writer> writer;
    // The prefix of error messages, for example "write_h5samd(out.h5samd)" for a dataset writer on
    // that path.
    std::string context() const { return std::string(Operation) + "(" + path + ")"; }
};

// Named arrays, because a string literal cannot be a template argument. The name of the public
// function is used, so errors read the same whichever way the file is written.
constexpr char write_h5samd_operation[] = "write_h5samd";
constexpr char write_h5sam_operation[] = "write_h5sam";
using dataset_writer = piecewise_writer<h5samd_writer, write_h5samd_operation>;
using scan_writer = piecewise_writer<h5sam_writer, write_h5sam_operation>;

// Runs one step of the writer. A failure closes the writer, which removes its
// temporary file; the error reads "write_h5samd(<path>): ..." (or write_h5sam).
template <class Writer, const char* Operation, class Step>
auto writer_step(piecewise_writer<Writer, Operation>& d, Step&& step) {
    // Also the answer to steps after commit, abort or an earlier failure, where the pointer would
    // otherwise be dereferenced as null.
    if (!d.writer) throw std::runtime_error(d.context() + ": the writer is closed");
    try {
        // Whatever the step returns is passed on, which lets the read-only properties use this
        // function as well as the writing methods.
        return step(*d.writer);
    } catch (...) {
        try {
            // Called inside the handler, so the failure being handled is still the current
            // exception. The inner handler then catches the error that carries the path.
            d.writer->rethrow_error(d.context());
        } catch (...) {
            // Comes after rethrow_error, which needs the writer alive. Any exception from a step
            // leads here, so a block of the wrong width closes the writer just as a full disk
            // does, and the caller has to start over.
            d.writer.reset();
            throw;
        }
        throw;  // not reached: rethrow_error always throws
    }
}

// ``commit`` and ``abort`` of a piecewise writer's class.
template <class Writer, const char* Operation>
void bind_commit_abort(nb::class_<piecewise_writer<Writer, Operation>>& cls, const char* commit_doc) {
    using binding = piecewise_writer<Writer, Operation>;
    // Bound once for both writer classes, so closing behaves the same in each. abort only resets
    // the pointer and can therefore be repeated, or called after commit, without effect.
    cls.def(
           "commit",
           [](binding& d) {
               // Syncing a large file takes a while: Ctrl-C may stop it there.
               const progress checks = python_progress(std::nullopt);
               writer_step(d, [&](Writer& w) { w.commit(&checks); });
               // Reached only when the commit succeeded, since on failure writer_step has already
               // dropped the writer. Afterwards is_open is false and a second commit raises "the
               // writer is closed".
               d.writer.reset();
           },
           commit_doc)
        .def(
            "abort", [](binding& d) { d.writer.reset(); },
            "Discard the temporary file (nothing happens after ``commit``).");
}

// The expected order of calls is begin_matrix, then append or append_packed until the rows are
// complete, then end_matrix, for X first and then Z and V where present. write_bookkeeping comes
// after X, write_physics after everything else, and commit finishes the file. chunk_rows, level
// and dtype describe the current matrix.
void bind_dataset_writer(nb::module_& io) {
    nb::class_<dataset_writer> cls(io, "_DatasetWriter",
                                   "A .h5samd file written piece by piece into a temporary file that "
                                   "``commit`` renames over the target; ``abort`` (or any failure) "
                                   "removes it and leaves the target as it was.");
    cls.def(
           "__init__",
           [](dataset_writer* self, const std::string& path) {
               // Created before the placement new, so a target that cannot be written raises an
               // error while self is still raw storage.
               auto writer = std::make_unique<h5samd_writer>(path);
               new (self) dataset_writer{path, std::move(writer)};
           },
           "path"_a)
        .def_ro("path", &dataset_writer::path)
        .def_prop_ro("is_open", [](const dataset_writer& d) { return d.writer != nullptr; })
        .def(
            "begin_matrix",
            [](dataset_writer& d, const std::string& name, std::uint64_t rows, std::uint64_t cols,
               const std::string& dtype) {
                // Converted outside writer_step: a misspelt dtype raises an error but leaves the
                // writer open, whereas a failure inside the step on the next line closes it.
                const float_storage storage = storage_of(dtype);
                writer_step(d, [&](h5samd_writer& w) { w.begin_matrix(name, rows, cols, storage); });
            },
            "name"_a, "rows"_a, "cols"_a, "dtype"_a = "float32",
            "Start float32 matrix ``name`` ('X' first, then 'Z', 'V') of rows x cols.")
        .def_prop_ro("chunk_rows",
                     [](dataset_writer& d) {
                         // Properties go through writer_step too, so asking a closed writer raises
                         // an error, and a query that fails closes the writer like any other step.
                         return writer_step(d, [](h5samd_writer& w) { return w.chunk_rows(); });
                     })
        .def_prop_ro(
            "level",
            [](dataset_writer& d) { return writer_step(d, [](h5samd_writer& w) { return w.level(); }); })
        .def_prop_ro(
            "dtype",
            [](dataset_writer& d) {
                return storage_name(writer_step(d, [](h5samd_writer& w) { return w.storage(); }));
            },
            "The element type the current matrix stores ('float32' or 'float16').")
        .def_prop_ro("rows_written",
                     [](dataset_writer& d) {
                         return writer_step(d, [](h5samd_writer& w) { return w.rows_written(); });
                     })
        .def(
            "append",
            [](dataset_writer& d, const input_matrix<float>& block) {
                writer_step(d, [&](h5samd_writer& w) {
                    // The writer receives a bare pointer and a row count and cannot see the
                    // block's width. A block of 100 columns for a matrix of 120 would be read 20
                    // floats too far on each row, so the widths have to agree first.
                    if (block.shape(1) != w.matrix_cols())
                        throw std::invalid_argument("append: rows of " + std::to_string(block.shape(1)) +
                                                    " columns for a matrix of " +
                                                    std::to_string(w.matrix_cols()));
                    w.append(block.data(), block.shape(0));
                });
            },
            "block"_a, "Append the next rows (float32, the matrix's width).")
        .def(
            "append_packed",
            [](dataset_writer& d, const packed_chunks& p) {
                writer_step(d, [&](h5samd_writer& w) {
                    // Compressed chunks are opaque bytes, so the element type they were made for
                    // can only be compared through this field. A float16 chunk holds half as many
                    // bytes per element as a float32 one.
                    if (p.storage != w.storage())
                        throw std::invalid_argument(std::string("append_packed: ") +
                                                    storage_name(p.storage) + " chunks for a " +
                                                    storage_name(w.storage()) + " matrix");
                    // The chunks are stored as they are, so width and chunk rows have to be those
                    // of the matrix. The level is compared as well, which keeps the file identical
                    // to one the writer compressed itself.
                    if (p.cols != w.matrix_cols() || p.chunk_rows != w.chunk_rows() ||
                        p.level != w.level())
                        throw std::invalid_argument(
                            "append_packed: chunks of " + std::to_string(p.chunk_rows) + " rows x " +
                            std::to_string(p.cols) + " columns at level " + std::to_string(p.level) +
                            " for a matrix of " + std::to_string(w.chunk_rows()) + " x " +
                            std::to_string(w.matrix_cols()) + " at level " + std::to_string(w.level()));
                    // The row count is passed along because it does not follow from the chunks:
                    // three chunks of 4 rows may stand for 9 to 12 real rows.
                    w.append_packed(p.chunks, p.rows);
                });
            },
            "chunks"_a,
            "Append the next rows as chunks compressed by ``_deflate_chunks`` (at a chunk boundary).")
        .def(
            "end_matrix",
            [](dataset_writer& d) { writer_step(d, [](h5samd_writer& w) { w.end_matrix(); }); },
            "Close the current matrix once all its rows were appended.")
        .def(
            "write_bookkeeping",
            [](dataset_writer& d, const input_vector<std::int8_t>& labels,
               const std::vector<std::string>& label_names,
               const std::vector<std::pair<std::int32_t, std::int32_t>>& cube_shapes,
               const std::vector<double>& cube_resolutions, const std::vector<std::int32_t>& scanlens,
               bool unsupervised) {
                // Copies the numpy labels into the vector write_bookkeeping takes. This happens
                // outside the step, before the writer is touched.
                const std::vector<std::int8_t> values(labels.data(), labels.data() + labels.shape(0));
                writer_step(d, [&](h5samd_writer& w) {
                    w.write_bookkeeping(values, label_names, cube_shapes, cube_resolutions, scanlens,
                                        unsupervised);
                });
            },
            "labels"_a, "label_names"_a, "cube_shapes"_a, "cube_resolutions"_a, "scanlens"_a,
            "unsupervised"_a, "Write the labels and cube bookkeeping (after X).")
        .def(
            "write_physics",
            [](dataset_writer& d, physics_tuple physics) {
                // Converted ahead of the step, so an error in the tuple leaves the writer open and
                // the call can be repeated.
                const std::optional<dataset_physics> p = physics_from(std::move(physics));
                // The argument is not optional here, unlike in the file operations further down,
                // which is why the result is dereferenced without a test.
                writer_step(d, [&](h5samd_writer& w) { w.write_physics(*p); });
            },
            "physics"_a, nb::sig("def write_physics(self, physics: " SONIVEX_PHYSICS_TYPE ") -> None"),
            "Write the cubes' sample rates (MHz), time origins (ns) and header JSON strings, after "
            "everything else.");
    // Adds the last two methods; the wording of the docstring is all that differs from the scan
    // writer.
    bind_commit_abort(cls, "Close the file and rename it over the target.");
}

// ------------------------------------------------------------ _ScanWriter

void bind_scan_writer(nb::module_& io) {
    // Unlike the dataset writer, this one gets its header, labels, starts and extents on creation,
    // so what remains is to append the rows and commit.
    nb::class_<scan_writer> cls(io, "_ScanWriter",
                                "A .h5sam file written piece by piece into a temporary file that "
                                "``commit`` renames over the target; ``abort`` (or any failure) removes "
                                "it and leaves the target as it was. The file is the one "
                                "``write_h5sam`` writes for the same content, byte for byte.");
    cls.def(
           "__init__",
           [](scan_writer* self, const std::string& path, const sam_header& header,
              const sam_labels& samlabels, std::optional<int32_sequence> starts, std::uint64_t rows,
              std::uint64_t cols) {
               // As with the dataset writer, the core object is made first, and self is
               // constructed only once that has succeeded. Starts given as None are passed through
               // starts_from_python like any others.
               auto writer = std::make_unique<h5sam_writer>(
                   path, header, samlabels, starts_from_python(std::move(starts)), rows, cols);
               new (self) scan_writer{path, std::move(writer)};
           },
           "path"_a, "header"_a, "samlabels"_a, "starts"_a.none(), "rows"_a, "cols"_a,
           nb::sig("def __init__(self, path: str, header: _sonivex.SAMHeader, samlabels: "
                   "_sonivex.SAMLabels, starts: numpy.typing.NDArray[numpy.int32] | "
                   "collections.abc.Sequence[int] | None, rows: int, cols: int) -> None"),
           "Create the temporary file with the header and an empty ``data`` of rows x cols.")
        .def_ro("path", &scan_writer::path)
        .def_prop_ro("is_open", [](const scan_writer& d) { return d.writer != nullptr; })
        .def_prop_ro("rows_written",
                     [](scan_writer& d) {
                         return writer_step(d, [](h5sam_writer& w) { return w.rows_written(); });
                     })
        .def(
            "append",
            [](scan_writer& d, const exact_array<std::int8_t, nb::ndim<2>>& samples) {
                // Checked before the step begins, so an array refused here leaves the writer open;
                // the width test inside the step closes it.
                const input_matrix<std::int8_t> block = samples.checked("rows");
                writer_step(d, [&](h5sam_writer& w) {
                    // The same guard as for the dataset writer: append gets a pointer and a row
                    // count, and a different width would shift each following row or read past the
                    // block.
                    if (block.shape(1) != w.cols())
                        throw std::invalid_argument("append: rows of " + std::to_string(block.shape(1)) +
                                                    " samples for A-scans of " +
                                                    std::to_string(w.cols()));
                    w.append(block.data(), block.shape(0));
                });
            },
            "rows"_a, nb::sig("def append(self, rows: numpy.typing.NDArray[numpy.int8]) -> None"),
            "Append the next rows (int8, ``cols`` samples each).");
    bind_commit_abort(cls,
                      "Write labels, label names and starts once every row came, close the file and "
                      "rename it over the target.");
}

// ------------------------------------------------------------ file to file

preprocess_options options_from(const nb::dict& kwargs) {
    // Starts from the core's defaults and overwrites only what the dict names, so an option left
    // out keeps its default. The strategy is not known here, hence an option that belongs to
    // another strategy is accepted as well.
    preprocess_options o;
    for (auto [key, value] : kwargs) {
        const std::string k = nb::cast<std::string>(key);
        // These two helpers are lambdas so that the value is converted only in the branch whose
        // name matches. An unknown name is thus reported as such, whatever the type of its value.
        const auto real = [&] { return checked_value<double>(value, k, "a real number"); };
        const auto count = [&] { return checked_integer<std::uint64_t>(value, k); };
        // The names have to match the keyword arguments exactly. A new option needs a branch here,
        // or it ends in the TypeError below.
        if (k == "cutoff")
            o.cutoff = real();
        else if (k == "cutoff_low")
            o.cutoff_low = real();
        else if (k == "cutoff_high")
            o.cutoff_high = real();
        else if (k == "fs")
            o.fs = real();
        else if (k == "mode")
            o.mode = checked_value<std::string>(value, k, "a str");
        else if (k == "window_length")
            o.window_length = count();
        else if (k == "polyorder")
            o.polyorder = count();
        else if (k == "kernel_size")
            o.kernel_size = count();
        else if (k == "start")
            o.start = count();
        else if (k == "end")
            o.end = count();
        else if (k == "window")
            o.window = count();
        else
            throw nb::type_error(("unexpected preprocessing parameter '" + k + "'").c_str());
    }
    return o;
}

// The labels are copied into the Python object, which therefore does not depend on the layout it
// came from.
nb::object labels_or_none(const std::optional<sam_labels>& labels) {
    return labels ? nb::cast(*labels) : nb::none();
}

// A present pair becomes a (rows, cols) tuple, the form in which the shape of X is returned too.
nb::object extents_or_none(const std::optional<std::pair<std::uint64_t, std::uint64_t>>& e) {
    return e ? nb::cast(*e) : nb::none();
}

void bind_file_operations(nb::module_& io) {
    io.def(
        "_read_h5samd_layout",
        [](const std::string& path) {
            h5samd_layout l = read_h5samd_layout(path);
            nb::dict d;
            d["shape"] = std::make_pair(l.rows, l.cols);
            d["z_shape"] = extents_or_none(l.z_extents);
            d["v_shape"] = extents_or_none(l.v_extents);
            d["labels"] = labels_or_none(l.labels);
            // Moved into the array and not copied, since this is the one entry with a value per
            // row and nothing below reads it again.
            d["label_values"] = owned_vector(std::move(l.label_values));
            d["label_names"] = l.label_names;
            d["cube_shapes"] = l.cube_shapes;
            d["cube_resolutions"] = l.cube_resolutions;
            d["scanlens"] = l.scanlens;
            d["unsupervised"] = l.unsupervised;
            // The key is set in both cases, so callers can test d["physics"] for None instead of
            // looking for a missing key.
            if (l.physics)
                d["physics"] = nb::make_tuple(l.physics->sample_rates_mhz, l.physics->tzeros_ns,
                                              l.physics->headers);
            else
                d["physics"] = nb::none();
            d["identity"] = identity_tuple(l.identity);
            return d;
        },
        "path"_a, nb::sig("def _read_h5samd_layout(path: str) -> dict[str, typing.Any]"),
        "Everything of a .h5samd file but the samples of its matrices, read with read_h5samd's "
        "rules: ``shape`` (of X), ``z_shape``, ``v_shape`` (or None), ``labels`` (what loading "
        "gives: a SAMLabels or None), ``label_values`` and ``label_names`` (as stored), "
        "``cube_shapes``, ``cube_resolutions``, ``scanlens``, ``unsupervised``, ``physics`` (the "
        "cubes' sample rates, time origins and header JSON strings, or None when the file has none).");
    io.def(
        "_preprocess_h5samd",
        [](const std::string& source, const std::string& output,
           const std::vector<std::pair<std::string, nb::dict>>& steps,
           std::optional<nb::callable> progress_callback, std::optional<physics_tuple> physics,
           const std::string& dtype) {
            // All steps are translated before the core is called, so a misspelt option in the last
            // step is reported before any output is written. The order of the list is the order of
            // application, and a strategy may appear more than once.
            std::vector<preprocess_step> native;
            for (const auto& [strategy, options] : steps)
                native.emplace_back(strategy, options_from(options));
            // Lives until the call below returns, because the core works with a pointer derived
            // from it.
            const std::optional<dataset_physics> p = physics_from(std::move(physics));
            // The core receives paths and native options only; samples go from file to file
            // without passing through numpy arrays.
            preprocess_h5samd(source, output, native, python_progress(std::move(progress_callback)),
                              physics_pointer(p), storage_of(dtype));
        },
        "source"_a, "output"_a, "steps"_a, "progress"_a.none() = nb::none(),
        "physics"_a.none() = nb::none(), "dtype"_a = "float32",
        nb::sig(
            "def _preprocess_h5samd(source: str, output: str, steps: "
            "collections.abc.Sequence[tuple[str, dict[str, typing.Any]]], progress: "
            "collections.abc.Callable[[int, int], object] | None = None, physics: " SONIVEX_PHYSICS_TYPE
            " | None = None, dtype: str = 'float32') -> None"),
        "Write to ``output`` the file that loading ``source``, ``_preprocess``-ing it with each "
        "(strategy, keyword arguments) step in turn and saving would write, all steps applied "
        "to a few chunks at a time. ``progress(done, total)`` receives bytes of X processed; "
        "``physics`` is written after everything else.");
    io.def(
        "_merge_h5samd",
        [](const std::vector<std::string>& inputs, const std::string& output, double pad_value,
           std::optional<bool> unsupervised, std::optional<nb::callable> progress_callback,
           std::optional<physics_tuple> physics, const std::string& dtype) {
            const std::optional<dataset_physics> p = physics_from(std::move(physics));
            // Here the pad value comes before unsupervised, the reverse of
            // convert_h5sam_to_h5samd, so the two calls cannot be copied from one another.
            merge_h5samd(inputs, output, checked_pad_value(pad_value), unsupervised,
                         python_progress(std::move(progress_callback)), physics_pointer(p),
                         storage_of(dtype));
        },
        "input_paths"_a, "output_path"_a, "pad_value"_a = 0.0, "unsupervised"_a.none() = nb::none(),
        "progress"_a.none() = nb::none(), "physics"_a.none() = nb::none(), "dtype"_a = "float32",
        nb::sig(
            "def _merge_h5samd(input_paths: collections.abc.Sequence[str], output_path: str, "
            "pad_value: float = 0.0, unsupervised: bool | None = None, progress: "
            "collections.abc.Callable[[int, int], object] | None = None, physics: " SONIVEX_PHYSICS_TYPE
            " | None = None, dtype: str = 'float32') -> None"),
        "Merge .h5samd files into one, streaming: rows in order padded with ``pad_value``, labels "
        "merged cube by cube as the converter merges its scans', cube bookkeeping concatenated. "
        "``progress(done, total)`` receives bytes of X written.");
    io.def(
        "_plan_conversion",
        [](const std::vector<std::string>& inputs, std::optional<bool> unsupervised) {
            // The plan belongs to this call. Its merged labels are moved into the dict below,
            // while the shorter per-input lists are copied.
            conversion_plan plan = plan_conversion(inputs, unsupervised);
            nb::dict d;
            d["rows"] = plan.rows;
            d["cube_shapes"] = plan.cube_shapes;
            d["cube_resolutions"] = plan.cube_resolutions;
            d["scanlens"] = plan.scanlens;
            d["labels"] = std::move(plan.labels);
            d["unsupervised"] = plan.unsupervised;
            d["total"] = plan.total;
            d["maxlen"] = plan.maxlen;
            nb::list identities;
            // One tuple per input, in the order of the plan. It has the same form as
            // _MatrixFile._identity, so a file opened later can be compared with the one the plan
            // was made from.
            for (const file_identity& i : plan.identities) identities.append(identity_tuple(i));
            d["identities"] = identities;
            return d;
        },
        "input_paths"_a, "unsupervised"_a.none() = nb::none(),
        nb::sig("def _plan_conversion(input_paths: collections.abc.Sequence[str], unsupervised: "
                "bool | None = None) -> dict[str, typing.Any]"),
        "The converter's first pass without reading samples: per input ``rows``, "
        "``cube_shapes``, ``cube_resolutions``, ``scanlens``; the merged ``labels``, the resolved "
        "``unsupervised`` flag, ``total`` rows and ``maxlen``; ``identities``, each input's file as it "
        "was read "
        "(as ``_MatrixFile._identity``).");
    // Lets a worker ask for the chunk size from the extents alone, without a writer at hand.
    // append_packed refuses chunks whose row count differs from the writer's.
    io.def("_h5samd_chunk_rows", &h5samd_chunk_rows, "rows"_a, "cols"_a,
           "Rows per stored chunk of a float32 matrix of rows x cols in a .h5samd file.");
}

}  // namespace

// Called at the end of bind_io with the same module. It is the one function of this file visible
// to others; the helpers above sit in an unnamed namespace.
void bind_io_streaming(nb::module_& io) {
    bind_matrix_file(io);
    bind_packed_chunks(io);
    bind_dataset_writer(io);
    bind_scan_writer(io);
    bind_file_operations(io);
}

}  // namespace sonivex::bindings
