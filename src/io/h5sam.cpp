// Reader and writer of .h5sam files and the source of a deferred scan.
#include "sonivex/io/h5sam.hpp"

#include <stdexcept>

#include "io/file_names.hpp"
#include "io/hdf5_util.hpp"
#include "io/matrix_file_state.hpp"
#include "io/read_only_file.hpp"
#include "io/row_chunks.hpp"
#include "io/row_reader.hpp"
#include "io/safe_output.hpp"
#include "io/sam_schema.hpp"

namespace sonivex {

// Takes over the open file and the state behind it, so samples can still be read after
// open_deferred has returned.
h5sam_source::h5sam_source(matrix_file file) : file_(std::move(file)) {}
h5sam_source::~h5sam_source() = default;

std::uint64_t h5sam_source::rows() const noexcept { return file_.rows(); }
std::uint64_t h5sam_source::cols() const noexcept { return file_.cols(); }
const file_identity& h5sam_source::identity() const noexcept { return file_.identity(); }
void h5sam_source::close() noexcept { file_.close(); }

namespace {

// Any letter case passes, so "scan.H5SAM" is accepted. load_scan_file and write_scan_file test the
// extension themselves beforehand, so their own wording is the one a caller sees there.
void require_h5sam(const std::string& path) {
    h5::require_extension(path, h5::h5sam_extension, h5::letter_case::any,
                          "Unsupported file extension for path: " + path);
}

// The whole `data` dataset as int8 (HDF5 converts other stored types).
matrix<std::int8_t> read_data_matrix(hid_t dataset_id, progress* p = nullptr) {
    return h5::read_matrix<std::int8_t>(dataset_id, H5T_NATIVE_INT8, data_not_2d, p);
}

// One start index per A-scan; more than `rows` are refused before they are read.
std::optional<std::vector<std::int32_t>> read_starts(hid_t file_id, std::uint64_t rows) {
    return h5::read_if_present(file_id, "starts", [rows](hid_t d) {
        return h5::read_all_elements<std::int32_t>(d, H5T_NATIVE_INT32, rows);
    });
}

// Header, labels and starts of an open file whose `data` has `rows` rows.
struct scan_metadata {
    sam_header header;
    sam_labels labels;
    std::optional<std::vector<std::int32_t>> starts;
};

sam_header read_header_group(hid_t file_id) {
    h5::group g = h5::open_group(file_id, "header");
    return h5::read_header_attributes(g.get());
}

// Labels are read before starts, so a file with both at fault is reported for its labels. `rows`
// bounds both reads and must come from the extents of `data`. The header is read apart, by
// read_header_group, because the callers may have to compare it with the extents before they get
// here.
scan_metadata read_metadata(hid_t file_id, std::uint64_t rows) {
    scan_metadata m;
    m.labels = h5::read_scan_labels(file_id, rows);
    m.starts = read_starts(file_id, rows);
    return m;
}

}  // namespace

// Reads straight from the dataset, without the row reader that read_range and read_selection share
// through the state.
matrix<std::int8_t> h5sam_source::read_all() {
    matrix_file::state& s = file_.internal_state();
    return h5::guarded_read(s, [&] { return read_data_matrix(s.dataset.get()); });
}

matrix<std::int8_t> h5sam_source::read_range(std::uint64_t first, std::uint64_t count) {
    matrix_file::state& s = file_.internal_state();
    // Written as a subtraction because first + count could wrap around in 64 bits. With 10 rows,
    // first 8 and count 3 is refused since 3 > 10 - 8, while first 10 and count 0 passes. The
    // first test keeps the subtraction from wrapping, so the two must stay in this order.
    if (first > s.rows || count > s.rows - first) throw std::out_of_range(scan_index_message);
    return h5::guarded_read(s, [&] {
        h5::row_reader& reader = h5::reader_of(s);
        matrix<std::int8_t> out(count, s.cols);
        reader.read_range(first, count, out.mutable_base());
        return out;
    });
}

matrix<std::int8_t> h5sam_source::read_selection(std::span<const std::uint64_t> rows) {
    matrix_file::state& s = file_.internal_state();
    // The whole selection is checked before anything is allocated or read, so one bad index fails
    // the call without a partial result. The output then has one row per entry of `rows`.
    for (std::uint64_t r : rows)
        if (r >= s.rows) throw std::out_of_range(scan_index_message);
    return h5::guarded_read(s, [&] {
        h5::row_reader& reader = h5::reader_of(s);
        matrix<std::int8_t> out(rows.size(), s.cols);
        reader.read_rows(rows, out.mutable_base());
        return out;
    });
}

// Rows in one stored chunk of `data`. The converter rounds its block size down to a multiple of
// this, so that a chunk is not split between two reads: with 30 rows per chunk and 100 wanted, it
// reads 90 at a time.
std::uint64_t h5sam_source::chunk_rows() {
    matrix_file::state& s = file_.internal_state();
    return h5::guarded_read(s, [&] { return h5::reader_of(s).chunk_rows(); });
}

// Member order matters most when the writer's constructor throws: ~h5sam_writer does not run then,
// and destroying s_ takes the members in reverse order, writer first, then data, file and out.
struct h5sam_writer::state {
    explicit state(const std::string& path) : out(path) {}
    h5::safe_output out;  // declared before the handles: removes the temporary file after they close
    h5::file file;
    h5::dataset data;
    std::optional<h5::row_chunk_writer> writer;
    sam_labels labels;
    std::optional<std::vector<std::int32_t>> starts;
    std::uint64_t rows = 0, cols = 0;
};

h5sam_writer::h5sam_writer(const std::string& path, const sam_header& header, sam_labels labels,
                           std::optional<std::vector<std::int32_t>> starts, std::uint64_t rows,
                           std::uint64_t cols) {
    // The arguments are checked before the state exists, so a refused path, header or label count
    // leaves no output behind and its exception reaches the caller unwrapped.
    h5::require_c_path(path);
    require_h5sam(path);
    h5::require_storable_header(header);
    // An empty label set is stored as it is: the format reads it as unlabeled.
    if (!labels.labels->empty()) require_label_count(labels, rows);
    s_ = std::make_unique<state>(path);
    s_->labels = std::move(labels);
    s_->starts = std::move(starts);
    s_->rows = rows;
    s_->cols = cols;
    // From here on a failure goes through the output's rethrow_error, which adds the path to the
    // message. The checks above stay outside this block.
    try {
        h5::library_start();
        s_->file = s_->out.create();
        {
            // The braces close the group and its property list before `data` is created.
            const h5::plist gcpl = h5::untimed_creation(H5P_GROUP_CREATE);
            h5::group g(H5Gcreate2(s_->file.get(), "header", H5P_DEFAULT, gcpl.get(), H5P_DEFAULT),
                        "H5Gcreate2");
            h5::write_header_attributes(g.get(), header);
        }
        // The last argument is the size of a row in bytes, one per int8 sample; the float32
        // matrices of .h5samd files pass 4 * cols in the same place.
        s_->data = h5::create_row_chunked(s_->file.get(), "data", H5T_NATIVE_INT8, rows, cols, cols);
        s_->writer.emplace(s_->data.get(), H5T_NATIVE_INT8);
    } catch (...) {
        rethrow_error("write_h5sam(" + path + ")");
    }
}

// Closes the handles from the inside out, the row writer before the dataset it writes to and the
// dataset before its file. `out` goes last, with the state itself. This holds for a writer dropped
// before commit as well as for one that has finished.
h5sam_writer::~h5sam_writer() {
    if (!s_) return;
    s_->writer.reset();
    s_->data.reset();
    s_->file.reset();
}

std::uint64_t h5sam_writer::rows() const noexcept { return s_->rows; }
std::uint64_t h5sam_writer::cols() const noexcept { return s_->cols; }
// commit drops the row writer once the row count is complete, so a missing writer means that the
// declared rows have been written.
std::uint64_t h5sam_writer::rows_written() const noexcept {
    return s_->writer ? s_->writer->rows_written() : s_->rows;
}

// Rows are added in file order, in batches of whatever size suits the caller. An engaged `writer`
// marks the file as still open for samples; commit resets it, and later calls are refused.
void h5sam_writer::append(const std::int8_t* rows, std::uint64_t count) {
    if (!s_->writer) throw std::logic_error("append: the file was committed");
    // Compares with the rows left instead of adding, which could wrap. The subtraction itself
    // cannot: this check keeps rows_written() at or below `rows`. With 100 rows declared and 90
    // written, a batch of 11 is refused and nothing of it is stored.
    if (count > s_->rows - s_->writer->rows_written())
        throw std::out_of_range("append: " + std::to_string(count) + " rows past row " +
                                std::to_string(s_->writer->rows_written()) + " of " +
                                std::to_string(s_->rows));
    s_->writer->append(rows, count);
}

// Completes the file: the samples are finished first, then labels, names and starts are written,
// and the output is committed last. The call needs exactly the declared number of rows, because
// `data` was created at that size and missing rows would otherwise pass for samples.
void h5sam_writer::commit(const progress* p) {
    if (!s_->writer) throw std::logic_error("commit: the file was committed");
    if (s_->writer->rows_written() != s_->rows)
        throw std::logic_error("commit: " + std::to_string(s_->writer->rows_written()) + " of " +
                               std::to_string(s_->rows) + " rows written");
    // finish() must come before the reset, and the writer must go before the dataset whose handle
    // it was given.
    s_->writer->finish();
    s_->writer.reset();
    s_->data.reset();
    const hid_t f = s_->file.get();
    h5::write_vector_dataset(f, "labels", H5T_NATIVE_INT8, s_->labels.labels->data(),
                             s_->labels.labels->size());
    h5::write_string_dataset(f, "label_names", s_->labels.label_names);
    // Absent starts leave the dataset out altogether, which read_starts turns back into nullopt.
    if (s_->starts)
        h5::write_vector_dataset(f, "starts", H5T_NATIVE_INT32, s_->starts->data(), s_->starts->size());
    s_->out.commit(s_->file, p);
}

void h5sam_writer::rethrow_error(const std::string& context) const { s_->out.rethrow_error(context); }

void write_h5sam(const std::string& path, matrix_view<std::int8_t> data, const sam_header& header,
                 const sam_labels& labels, const std::optional<std::vector<std::int32_t>>& starts) {
    // Constructed outside the try block: the constructor adds the context to its own errors, and
    // the handler below needs `w` alive to call rethrow_error on it.
    h5sam_writer w(path, header, labels, starts, data.rows, data.cols);
    try {
        // The writer compresses a few dozen chunks at a time, whatever the count.
        w.append(data.base(), data.rows);
        w.commit();
    } catch (...) {
        w.rethrow_error("write_h5sam(" + path + ")");
    }
}

namespace {

// read_h5sam; `check_geometry` refuses extents that do not fit the header
// before the samples are allocated (a scan's own check would come after).
scan_file_contents read_whole(const std::string& path, progress* p, bool check_geometry) {
    h5::require_c_path(path);
    require_h5sam(path);
    try {
        h5::library_start();
        const h5::read_only_file f = h5::open_read_only(path);
        // Header, samples, labels and starts are read within a single read_unchanged call, so they
        // fall under the same check of the file. A read moved out of the lambda would no longer be
        // covered.
        return f.read_unchanged("read_h5sam(" + path + ")", [&] {
            sam_header header = read_header_group(f.get());
            matrix<std::int8_t> data;
            {
                h5::dataset d = h5::open_dataset(f.get(), "data");
                if (check_geometry) {
                    const h5::matrix_extents e = h5::matrix_extents_of(d.get(), data_not_2d);
                    if (!geometry_matches(header, e.rows, e.cols)) throw data_mismatch_error();
                }
                data = read_data_matrix(d.get(), p);
            }
            // Uses the row count of the matrix just read, so labels and starts are bounded by the
            // samples actually in memory.
            scan_metadata m = read_metadata(f.get(), data.rows);
            return scan_file_contents{std::move(data), std::move(header), std::move(m.labels),
                                      std::move(m.starts), f.identity};
        });
    } catch (...) {
        h5::rethrow_hdf5_error("read_h5sam(" + path + ")");
    }
}

}  // namespace

scan_file_contents read_h5sam(const std::string& path, progress* p) {
    return read_whole(path, p, false);
}

namespace {

// Header, labels and starts, with `data` left open; `check_geometry` refuses
// extents that do not fit the header before the labels are read.
lazy_scan_contents open_deferred(const std::string& path, const char* operation, bool check_geometry) {
    h5::require_c_path(path);
    require_h5sam(path);
    try {
        h5::library_start();
        // The reads' context: "read_h5sam_lazy" for a deferred scan,
        // "read_h5sam" for the converter's inputs (read_h5sam_metadata).
        auto state = std::make_unique<matrix_file::state>();
        // `s` stays valid when `state` is moved into the source below, since moving a unique_ptr
        // does not move the object it points to.
        matrix_file::state& s = *state;
        s.path = path;
        s.name = "data";
        s.element = matrix_element::int8;
        // Kept in the state because later reads of the samples happen outside this function, where
        // neither the path nor the operation is at hand.
        s.read_context = std::string(operation) + "(" + path + ")";
        s.closed_message = s.read_context + ": the file was closed; open it again";
        s.file = h5::open_read_only(path);
        sam_header header = read_header_group(s.file.get());
        s.dataset = h5::open_dataset(s.file.get(), "data");
        const h5::matrix_extents e = h5::matrix_extents_of(s.dataset.get(), data_not_2d);
        s.rows = e.rows;
        s.cols = e.cols;
        // Refused here, before labels are sized by a row count the header
        // does not vouch for.
        if (check_geometry && !geometry_matches(header, e.rows, e.cols)) throw data_mismatch_error();
        scan_metadata m = read_metadata(s.file.get(), e.rows);
        // The source becomes the owner of the open file and dataset; closing it, or destroying it
        // as plan_conversion does, gives up access to the samples.
        return {std::move(header), std::move(m.labels), std::move(m.starts),
                std::make_unique<h5sam_source>(matrix_file(std::move(state)))};
    } catch (...) {
        h5::rethrow_hdf5_error(std::string(operation) + "(" + path + ")");
    }
}

}  // namespace

lazy_scan_contents read_h5sam_lazy(const std::string& path) {
    return open_deferred(path, "read_h5sam_lazy", true);
}

lazy_scan_contents read_h5sam_metadata(const std::string& path) {
    return open_deferred(path, "read_h5sam", false);
}

// Both branches refuse extents that contradict the header, the deferred one through
// read_h5sam_lazy and the other by passing true to read_whole. Plain read_h5sam skips that check.
sam_scan load_scan_file(const std::string& path, bool deferred) {
    h5::require_c_path(path);
    h5::require_extension(path, h5::h5sam_extension, h5::letter_case::any,
                          "File format not supported: " + path);
    sam_scan scan;
    if (deferred) {
        lazy_scan_contents c = read_h5sam_lazy(path);
        scan =
            sam_scan(std::move(c.header), std::move(c.labels), std::move(c.starts), std::move(c.source));
    } else {
        scan_file_contents c = read_whole(path, nullptr, true);
        scan =
            sam_scan(std::move(c.data), std::move(c.header), std::move(c.starts), std::move(c.labels));
    }
    scan.path = path;
    return scan;
}

void write_scan_file(const std::string& path, const sam_scan& scan) {
    h5::require_c_path(path);
    // Must precede the use of *scan.data below, since a deferred scan starts out with a source in
    // place of its samples. A failure to load is therefore reported ahead of a wrong extension.
    scan.ensure_loaded();
    h5::require_extension(path, h5::h5sam_extension, h5::letter_case::any,
                          "Output path must end with .h5sam");
    write_h5sam(path, *scan.data, scan.header, scan.samlabels, scan.starts);
}

}  // namespace sonivex
