// The single-scan file format (.h5sam): one acquisition per HDF5 file.
//
//   /header       group; acquisition metadata as scalar attributes
//   /data         int8 (n_signals, scanlen), chunks of whole rows (~1 MiB), deflate 3
//   /labels       int8 (n_signals,)
//   /label_names  fixed-length ASCII strings
//   /starts       int32 (n_signals,), only when the scan has start indices
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sonivex/array.hpp"
#include "sonivex/header.hpp"
#include "sonivex/io/file_identity.hpp"
#include "sonivex/io/matrix_file.hpp"
#include "sonivex/labels.hpp"
#include "sonivex/progress.hpp"
#include "sonivex/scan.hpp"

namespace sonivex {

struct scan_file_contents {
    matrix<std::int8_t> data;
    sam_header header;
    sam_labels labels;
    std::optional<std::vector<std::int32_t>> starts;  // engaged when the file has `starts`
    file_identity identity;  // of the file read
};

// An open .h5sam file and its `data` dataset (a matrix_file): the source of a
// deferred scan (and of the converter's reads of its inputs). Its reads fail
// with std::runtime_error "read_h5sam_lazy(<path>): <detail>"
// ("read_h5sam(<path>): ..." for a source made by read_h5sam_metadata), after
// close() with "...: the file was closed; open it again", and with
// file_changed_error when the file changed since it was opened.
class h5sam_source final : public row_source {
public:
    explicit h5sam_source(matrix_file file);
    ~h5sam_source() override;  // closes the dataset, then the file
    h5sam_source(const h5sam_source&) = delete;
    h5sam_source& operator=(const h5sam_source&) = delete;

    std::uint64_t rows() const noexcept override;
    std::uint64_t cols() const noexcept override;
    matrix<std::int8_t> read_all() override;
    matrix<std::int8_t> read_range(std::uint64_t first, std::uint64_t count) override;
    matrix<std::int8_t> read_selection(std::span<const std::uint64_t> rows) override;
    std::uint64_t chunk_rows() override;
    void close() noexcept override;
    // The file as it was opened.
    const file_identity& identity() const noexcept;

private:
    matrix_file file_;
};

// Everything but the signal matrix, plus the open file to read it from later.
struct lazy_scan_contents {
    sam_header header;
    sam_labels labels;
    std::optional<std::vector<std::int32_t>> starts;
    std::unique_ptr<h5sam_source> source;
};

// Writes a new file (truncating an existing one). Shapes are not checked
// against the header, but there must be one label per row of `data`
// (require_label_count) or none (an empty `labels` dataset, which readers take
// as every A-scan unlabeled), and no NUL in the path or the header's text
// (std::invalid_argument, before anything is written). Failures of HDF5 are
// std::runtime_error "write_h5sam(<path>): <detail>".
void write_h5sam(const std::string& path, matrix_view<std::int8_t> data, const sam_header& header,
                 const sam_labels& labels, const std::optional<std::vector<std::int32_t>>& starts);

// A .h5sam file written piece by piece, as acquisitions arrive: the header
// group and the `data` dataset of rows x cols are created at once, rows are
// appended in order (compressed in whole chunks on every core), and commit()
// writes labels, label names and starts and renames the finished file over
// the target. Everything goes to a temporary file next to the target; a
// writer destroyed without a commit removes it and leaves the target as it
// was. write_h5sam writes through one of these, so a file written piece by
// piece is the file writing the whole matrix at once gives, byte for byte.
class h5sam_writer {
public:
    // The checks of write_h5sam (path, header text, one label per row or
    // none), then the temporary file, its header and an empty `data`.
    h5sam_writer(const std::string& path, const sam_header& header, sam_labels labels,
                 std::optional<std::vector<std::int32_t>> starts, std::uint64_t rows,
                 std::uint64_t cols);
    ~h5sam_writer();
    h5sam_writer(const h5sam_writer&) = delete;
    h5sam_writer& operator=(const h5sam_writer&) = delete;

    std::uint64_t rows() const noexcept;
    std::uint64_t cols() const noexcept;
    std::uint64_t rows_written() const noexcept;
    // Appends the next `count` rows (count x cols samples); std::out_of_range
    // past the last row.
    void append(const std::int8_t* rows, std::uint64_t count);
    // Writes the rest once every row came (std::logic_error before), syncs
    // and renames; `p`'s check (when given) runs between the steps of the
    // sync, where stopping still leaves the target as it was.
    void commit(const progress* p = nullptr);
    // Inside a catch block: the error under `context` (write_h5sam's is
    // "write_h5sam(<path>)"), the temporary file's name replaced by the target's.
    [[noreturn]] void rethrow_error(const std::string& context) const;

    struct state;  // defined by the implementation (HDF5 handles)

private:
    std::unique_ptr<state> s_;
};

// Reads all four parts as stored ("read_h5sam(<path>): " for HDF5 failures).
// `p` (when given) advances by the bytes of `data` as they are read.
scan_file_contents read_h5sam(const std::string& path, progress* p = nullptr);

// Reads header, labels and starts and keeps `data` open
// ("read_h5sam_lazy(<path>): " for HDF5 failures). Extents that do not fit
// the header are refused ("Data mismatch with header.") before the labels are
// read, so a deferred scan always satisfies the geometry invariant.
lazy_scan_contents read_h5sam_lazy(const std::string& path);

// Everything read_h5sam reads but the samples, whose extents the source
// records: read_h5sam_lazy without the geometry check, its HDF5 failures
// worded as read_h5sam's ("read_h5sam(<path>): ..."). The source may be
// dropped at once, closing the file.
lazy_scan_contents read_h5sam_metadata(const std::string& path);

// A scan from a .h5sam file, eager or deferred; `path` is recorded. Throws
// std::invalid_argument "File format not supported: <path>" for other
// extensions and "Data mismatch with header." when the matrix does not fit
// the header's grid.
sam_scan load_scan_file(const std::string& path, bool deferred);

// Writes a scan (loading it first); the extension must be .h5sam in any case
// ("Output path must end with .h5sam").
void write_scan_file(const std::string& path, const sam_scan& scan);

}  // namespace sonivex
