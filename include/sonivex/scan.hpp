// One SAM acquisition: a grid of nlines x scanspline int8 A-scans of scanlen
// samples, its header, one label per A-scan and optional start indices. The
// signal matrix can stay on disk (deferred) until an operation needs it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "sonivex/array.hpp"
#include "sonivex/header.hpp"
#include "sonivex/labels.hpp"
#include "sonivex/layout_error.hpp"
#include "sonivex/shared_storage.hpp"

namespace sonivex {

// Where the samples of a deferred scan stay until an operation needs them.
// The scan owns its source and reads only through this interface; the file
// readers implement it (the .h5sam reader's source: sonivex/io/h5sam.hpp),
// so that the scan itself knows no file format.
class row_source {
public:
    virtual ~row_source() = default;
    // Extents of the stored matrix when the source was opened.
    virtual std::uint64_t rows() const noexcept = 0;
    virtual std::uint64_t cols() const noexcept = 0;
    // The whole matrix (at its current extents) as int8.
    virtual matrix<std::int8_t> read_all() = 0;
    // Rows [first, first + count), or the listed rows (any order, repeats
    // allowed), read from the stored chunks that hold them; the rest is not
    // read. std::out_of_range "scan index out of range" for a row past the
    // extents recorded at opening; std::invalid_argument "Data mismatch with
    // header." when the stored matrix no longer has them.
    virtual matrix<std::int8_t> read_range(std::uint64_t first, std::uint64_t count) = 0;
    virtual matrix<std::int8_t> read_selection(std::span<const std::uint64_t> rows) = 0;
    // Rows per stored chunk; 0 when the matrix is not stored in whole-row chunks.
    virtual std::uint64_t chunk_rows() = 0;
    // Releases what the source holds open; it keeps its extents, and every
    // later read fails with std::runtime_error.
    virtual void close() noexcept = 0;
};
using row_source_ptr = std::unique_ptr<row_source>;

// True when rows == nlines * scanspline and cols == scanlen (negative header
// fields never match).
bool geometry_matches(const sam_header& header, std::uint64_t rows, std::uint64_t cols) noexcept;

inline constexpr const char* data_mismatch_message = "Data mismatch with header.";
inline constexpr const char* scan_index_message = "scan index out of range";

struct sam_scan {
    // `data` and `lazy` change together when a deferred matrix is brought into
    // memory, which every reader may trigger (even through a const scan).
    // Shared with the zero-copy views handed to Python: an operation that
    // gives the scan new samples swaps in a new matrix (views keep the old).
    mutable shared_storage<matrix<std::int8_t>> data;
    sam_header header;
    sam_labels samlabels;
    std::optional<std::vector<std::int32_t>> starts;
    std::string path;
    mutable row_source_ptr lazy;

    sam_scan() = default;
    // Takes everything by move; throws std::invalid_argument "Data mismatch
    // with header." unless data is (nlines * scanspline) x scanlen. Without
    // labels every A-scan is unlabeled.
    sam_scan(matrix<std::int8_t> data, sam_header header,
             std::optional<std::vector<std::int32_t>> starts = std::nullopt,
             std::optional<sam_labels> labels = std::nullopt);
    // Deferred scan over an open source; its extents must match the header
    // ("Data mismatch with header.", the source is released again).
    sam_scan(sam_header header, sam_labels labels, std::optional<std::vector<std::int32_t>> starts,
             row_source_ptr source);

    // Copies load the source first; the copy is never deferred.
    sam_scan(const sam_scan& other);
    sam_scan& operator=(const sam_scan& other);
    sam_scan(sam_scan&&) noexcept = default;
    sam_scan& operator=(sam_scan&&) noexcept = default;
    ~sam_scan() = default;

    // Brings a deferred matrix into memory and closes the file. On failure the
    // scan stays deferred and the error propagates.
    void ensure_loaded() const;
    bool loaded() const noexcept { return !lazy; }
    // Number of A-scans, without loading.
    std::uint64_t size() const noexcept;

    // Checks used by every operation that addresses A-scans through the grid or
    // moves per-A-scan entries (the header, labels and starts are writable from
    // Python, so the invariants are enforced where they are relied on):
    // geometry -> std::invalid_argument "Data mismatch with header.";
    // starts length -> std::invalid_argument (message below).
    void require_geometry() const;
    void require_starts_length() const;
    // Loads, then both checks: what every operation over all A-scans needs
    // before its per-A-scan loops, so that none steps outside a buffer.
    void require_consistent() const;

    // Row of grid position (line, col) after checking 0 <= line < nlines and
    // 0 <= col < scanspline (std::out_of_range "scan index out of range");
    // loads and checks the geometry.
    std::uint64_t grid_row(std::int64_t line, std::int64_t col) const;
    // Checked row index of an A-scan; loads.
    std::uint64_t checked_row(std::uint64_t index) const;
};

inline constexpr const char* starts_length_message =
    "Length of starts must match the number of scans (nlines * cols).";

// Time axis of one A-scan, offset by its start index when that is positive.
// Never loads; index must be below size() ("scan index out of range").
std::vector<double> scan_time(const sam_scan& scan, std::uint64_t index);

// Rows [first, first + count) of the samples, or the listed rows (any order,
// repeats allowed), as a new matrix. A deferred scan reads only the stored
// chunks that hold them and stays deferred; a loaded one copies them.
// std::out_of_range "scan index out of range" for a row past size().
matrix<std::int8_t> read_rows(const sam_scan& scan, std::uint64_t first, std::uint64_t count);
matrix<std::int8_t> take_rows(const sam_scan& scan, std::span<const std::uint64_t> rows);

// Every sample times 2^-7 as float32 (row-parallel).
matrix<float> normalized_data(const sam_scan& scan);

// Replaces the labels after checking them against the scan; nothing changes
// on failure.
void set_labels(sam_scan& scan, std::vector<std::int8_t> values, std::vector<std::string> names);

// C-scan image: int8 for "max" and "absmax", float32 for "power".
using scan_image = std::variant<matrix<std::int8_t>, matrix<float>>;
scan_image image(const sam_scan& scan, const std::string& mode);

// The C-scan values of every row of `samples` over its samples [start, stop)
// in the three modes: what image() gives for a scan of those samples, without
// copying them. Throws std::invalid_argument unless start < stop <= cols.
struct gated_images_result {
    std::vector<std::int8_t> max, absmax;
    std::vector<float> power;
};
gated_images_result gated_images(matrix_view<std::int8_t> samples, std::uint64_t start,
                                 std::uint64_t stop);

// Grid operations; labels and starts move with their A-scans. Each changes
// the scan in place (a verb: rotate) or returns a changed copy (its
// participle: rotated), as do the time-axis operations of scan_time.hpp.
void rotate(sam_scan& scan, std::int32_t degrees);
sam_scan rotated(const sam_scan& scan, std::int32_t degrees);
void mirror(sam_scan& scan, const std::string& orientation);
sam_scan mirrored(const sam_scan& scan, const std::string& orientation);
sam_scan cropped_to_rectangle(const sam_scan& scan, std::int64_t line_start, std::int64_t line_end,
                              std::int64_t col_start, std::int64_t col_end);
void crop_to_rectangle(sam_scan& scan, std::int64_t line_start, std::int64_t line_end,
                       std::int64_t col_start, std::int64_t col_end);

}  // namespace sonivex
