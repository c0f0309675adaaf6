// The scan container: construction, deferred loading and per-A-scan access.
#include "sonivex/scan.hpp"

#include <cstring>
#include <stdexcept>

#include "sonivex/parallel.hpp"

namespace sonivex {

// The product is formed in 128 bits because two valid int64 extents can exceed 64 bits: 2^33 lines
// of 2^31 would wrap to 0 and pass for an empty matrix.
bool geometry_matches(const sam_header& h, std::uint64_t rows, std::uint64_t cols) noexcept {
    // Negative extents must go first, since the casts below would turn them into huge unsigned
    // values.
    if (h.nlines < 0 || h.scanspline < 0 || h.scanlen < 0) return false;
    const unsigned __int128 grid =
        static_cast<unsigned __int128>(h.nlines) * static_cast<std::uint64_t>(h.scanspline);
    return grid == rows && static_cast<std::uint64_t>(h.scanlen) == cols;
}

sam_scan::sam_scan(matrix<std::int8_t> d, sam_header h, std::optional<std::vector<std::int32_t>> s,
                   std::optional<sam_labels> l)
    : data(std::move(d)), header(std::move(h)), starts(std::move(s)) {
    // Reads the members, not the parameters: `d` and `h` have been moved from by now.
    if (!geometry_matches(header, data->rows, data->cols)) throw data_mismatch_error();
    samlabels = l ? std::move(*l) : sam_labels::create_unlabeled(data->rows);
}

sam_scan::sam_scan(sam_header h, sam_labels l, std::optional<std::vector<std::int32_t>> s,
                   row_source_ptr source)
    : header(std::move(h)), samlabels(std::move(l)), starts(std::move(s)), lazy(std::move(source)) {
    // Must precede the geometry check, which already calls through the source.
    if (!lazy) throw std::invalid_argument("deferred scan without a source");
    if (!geometry_matches(header, lazy->rows(), lazy->cols())) throw data_mismatch_error();
}

namespace {
// Lets the copy constructor load the source scan inside its initializer list, so copying a
// deferred scan reads all its samples and the copy holds them itself.
const matrix<std::int8_t>& loaded_data(const sam_scan& s) {
    s.ensure_loaded();
    return *s.data;
}
}  // namespace

sam_scan::sam_scan(const sam_scan& o)
    : data(loaded_data(o)), header(o.header), samlabels(o.samlabels), starts(o.starts), path(o.path) {}

sam_scan& sam_scan::operator=(const sam_scan& o) {
    // The copy is complete before anything is assigned, so a failed load or allocation leaves this
    // scan as it was.
    if (this != &o) *this = sam_scan(o);
    return *this;
}

void sam_scan::ensure_loaded() const {
    if (!lazy) return;
    matrix<std::int8_t> matrix = lazy->read_all();
    data = std::move(matrix);
    // The source is dropped only once the samples are stored; if read_all throws, the scan stays
    // deferred and a later call tries again.
    lazy.reset();
}

std::uint64_t sam_scan::size() const noexcept { return lazy ? lazy->rows() : data->rows; }

// Dereferences `data`, so a deferred scan must be loaded first.
void sam_scan::require_geometry() const {
    if (!geometry_matches(header, data->rows, data->cols)) throw data_mismatch_error();
}

void sam_scan::require_starts_length() const {
    if (starts && starts->size() != size()) throw std::invalid_argument(starts_length_message);
}

void sam_scan::require_consistent() const {
    ensure_loaded();
    require_geometry();
    require_starts_length();
}

std::uint64_t sam_scan::grid_row(std::int64_t line, std::int64_t col) const {
    if (line < 0 || line >= header.nlines || col < 0 || col >= header.scanspline)
        throw std::out_of_range(scan_index_message);
    ensure_loaded();
    // Checked after loading, so that the row returned is sure to lie within the loaded matrix.
    require_geometry();
    return static_cast<std::uint64_t>(line) * static_cast<std::uint64_t>(header.scanspline) +
           static_cast<std::uint64_t>(col);
}

std::uint64_t sam_scan::checked_row(std::uint64_t index) const {
    if (index >= size()) throw std::out_of_range(scan_index_message);
    ensure_loaded();
    // The file may have changed its extents between opening and loading.
    if (index >= data->rows) throw std::out_of_range(scan_index_message);
    return index;
}

std::vector<double> scan_time(const sam_scan& scan, std::uint64_t index) {
    if (index >= scan.size()) throw std::out_of_range(scan_index_message);
    scan.require_starts_length();
    if (scan.starts) {
        const std::int64_t s = (*scan.starts)[static_cast<std::size_t>(index)];
        std::int64_t end = 0;
        // `end` is filled in by this test, which runs only for a positive start: scanlen 1000 and
        // start 20 give time(20, 1020). A zero or negative start falls through to the default
        // range.
        if (s > 0 && __builtin_add_overflow(scan.header.scanlen, s, &end))
            throw std::overflow_error("time: scanlen plus the start index overflows int64");
        if (s > 0) return scan.header.time(s, end);
    }
    return scan.header.time(0, -1);
}

// Does not load a deferred scan: the source reads just the range and the scan stays deferred.
matrix<std::int8_t> read_rows(const sam_scan& scan, std::uint64_t first, std::uint64_t count) {
    if (scan.lazy) return scan.lazy->read_range(first, count);
    const matrix<std::int8_t>& m = *scan.data;
    // Subtracting avoids the wrap of first + count; the first test keeps the subtraction from
    // going below zero. first == rows passes with a count of 0.
    if (first > m.rows || count > m.rows - first) throw std::out_of_range(scan_index_message);
    matrix<std::int8_t> out(count, m.cols);
    if (out.size() != 0) std::memcpy(out.mutable_base(), m.row(first), out.size());
    return out;
}

matrix<std::int8_t> take_rows(const sam_scan& scan, std::span<const std::uint64_t> rows) {
    if (scan.lazy) return scan.lazy->read_selection(rows);
    const matrix<std::int8_t>& m = *scan.data;
    // Every index is checked before the output is allocated. On this path rows come out in the
    // order given, and duplicates are copied again.
    for (std::uint64_t r : rows)
        if (r >= m.rows) throw std::out_of_range(scan_index_message);
    matrix<std::int8_t> out(rows.size(), m.cols);
    const std::size_t bytes = static_cast<std::size_t>(m.cols);
    if (bytes != 0)
        for (std::size_t i = 0; i < rows.size(); ++i) std::memcpy(out.row(i), m.row(rows[i]), bytes);
    return out;
}

matrix<float> normalized_data(const sam_scan& scan) {
    scan.ensure_loaded();
    const matrix<std::int8_t>& in = *scan.data;
    matrix<float> out(in.rows, in.cols);
    const std::size_t cols = static_cast<std::size_t>(in.cols);
    parallel_rows(static_cast<std::size_t>(in.rows), rows_threshold, [&](std::size_t r) {
        const std::int8_t* src = in.row(r);
        float* dst = out.row(r);
        // The factor is 1/128, exact in float: -128 becomes -1.0 and 127 becomes 0.9921875.
        for (std::size_t c = 0; c < cols; ++c) dst[c] = static_cast<float>(src[c]) * 0.0078125f;
    });
    return out;
}

// The new labels are built and checked in a local, so any exception leaves the scan's current
// labels in place.
void set_labels(sam_scan& scan, std::vector<std::int8_t> values, std::vector<std::string> names) {
    sam_labels labels(std::move(values), std::move(names));
    scan.ensure_loaded();
    if (labels.labels->size() != scan.data->rows)
        throw std::invalid_argument("Length of labels must match the number of scans (nlines * cols).");
    if (!labels.label_names.empty()) {
        const int m = labels.max_label();
        // Labels index the names from 0, so a maximum of 2 needs at least 3 names. The signed cast
        // keeps the comparison right if the maximum is negative.
        if (static_cast<std::int64_t>(labels.label_names.size()) < m + 1)
            throw std::invalid_argument(
                "Length of label_names must be greater than the maximum label index.");
    }
    labels.verify_integrity();
    scan.samlabels = std::move(labels);
}

}  // namespace sonivex
