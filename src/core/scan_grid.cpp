// C-scan images and the spatial grid operations of a scan: rotation,
// mirroring and rectangular selection. A-scans move whole; their labels and
// start indices move with them.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "sonivex/parallel.hpp"
#include "sonivex/scan.hpp"

namespace sonivex {

namespace {

enum class image_mode { max, absmax, power };

image_mode parse_image_mode(const std::string& mode) {
    if (mode == "max") return image_mode::max;
    if (mode == "absmax") return image_mode::absmax;
    if (mode == "power") return image_mode::power;
    throw std::invalid_argument("Unsupported image type: " + mode);
}

// The reductions behind every C-scan value, shared by image() and
// gated_images(). Plain loops over the row, which the compiler vectorises.
struct extremes {
    std::int8_t lo, hi;
};

// On unsigned bytes with the sign bit flipped (order kept): the baseline
// instruction set has unsigned byte minimum and maximum, not signed ones.
extremes row_extremes(const std::int8_t* s, std::size_t len) {
    if (len == 0) return {0, 0};  // an empty A-scan: 0 in every mode
    const auto* u = reinterpret_cast<const std::uint8_t*>(s);
    std::uint8_t lo = 0xff, hi = 0;
    for (std::size_t j = 0; j < len; ++j) {
        const std::uint8_t v = u[j] ^ 0x80u;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    return {static_cast<std::int8_t>(lo ^ 0x80u), static_cast<std::int8_t>(hi ^ 0x80u)};
}

// |-128| is clipped to 127, so that the value stays int8.
std::int8_t absmax_of(extremes e) {
    const int magnitude = std::max(std::abs(int{e.hi}), std::abs(int{e.lo}));
    return static_cast<std::int8_t>(std::min(127, magnitude));
}

// The sum of squared samples. Each square is an integer of at most 2^14 and
// any row's sum stays far below 2^53, so summing integers gives exactly the
// sum of the double-precision fused multiply-adds (acc = s * s + acc) that
// define the power image, rounded once to float32 the same way; integers
// vectorise and do not wait on each addition. Partial sums in int32 stay
// below 2^31.
float row_power(const std::int8_t* s, std::size_t len) {
    constexpr std::size_t part = std::size_t{1} << 16;
    std::int64_t total = 0;
    for (std::size_t first = 0; first < len; first += part) {
        const std::size_t end = std::min(len, first + part);
        std::int32_t acc = 0;
        for (std::size_t j = first; j < end; ++j) acc += std::int32_t{s[j]} * std::int32_t{s[j]};
        total += acc;
    }
    return static_cast<float>(static_cast<double>(total));
}

// One value per A-scan, written to pixel i (grid row-major, so pixel i is row i).
template <class T, class Reduce>
matrix<T> reduce_rows(const sam_scan& scan, Reduce reduce) {
    const std::uint64_t n = static_cast<std::uint64_t>(scan.header.nlines);
    const std::uint64_t w = static_cast<std::uint64_t>(scan.header.scanspline);
    matrix<T> out(n, w);
    const matrix<std::int8_t>& samples = *scan.data;
    const std::size_t len = static_cast<std::size_t>(samples.cols);
    T* pixels = out.mutable_base();
    parallel_rows(static_cast<std::size_t>(samples.rows), rows_threshold,
                  [&](std::size_t r) { pixels[r] = reduce(samples.row(r), len); });
    return out;
}

// Copies the rows of `src` listed in `rows` (in order) into a new matrix.
matrix<std::int8_t> gather_rows(matrix_view<std::int8_t> src, const std::vector<std::uint64_t>& rows) {
    matrix<std::int8_t> out(rows.size(), src.cols);
    const std::size_t bytes = static_cast<std::size_t>(src.cols);
    for (std::size_t k = 0; k < rows.size(); ++k)
        if (bytes > 0) std::memcpy(out.row(k), src.row(rows[k]), bytes);
    return out;
}

template <class T>
std::vector<T> gather(const std::vector<T>& src, const std::vector<std::uint64_t>& index) {
    std::vector<T> out;
    out.reserve(index.size());
    for (std::uint64_t i : index) out.push_back(src[static_cast<std::size_t>(i)]);
    return out;
}

// Checks shared by every grid operation, on a loaded scan.
void require_grid(const sam_scan& scan) {
    scan.require_geometry();
    scan.require_starts_length();
}

// New row k takes old row map[k]. Everything is built before the scan changes;
// the samples and labels get new storage (views of the old stay valid).
void apply_index_map(sam_scan& scan, const std::vector<std::uint64_t>& map, std::int64_t new_nlines,
                     std::int64_t new_scanspline) {
    matrix<std::int8_t> data = gather_rows(*scan.data, map);
    const bool move_labels = scan.samlabels.labels->size() == map.size();
    std::vector<std::int8_t> labels;
    if (move_labels) labels = gather(*scan.samlabels.labels, map);
    std::optional<std::vector<std::int32_t>> starts;
    if (scan.starts) starts = gather(*scan.starts, map);

    scan.data = std::move(data);
    if (move_labels) scan.samlabels.labels = std::move(labels);
    if (scan.starts) scan.starts = std::move(starts);
    scan.header.nlines = new_nlines;
    scan.header.scanspline = new_scanspline;
}

void check_orientation(const std::string& orientation, char& axis) {
    if (orientation.size() == 1) {
        axis = static_cast<char>(std::tolower(static_cast<unsigned char>(orientation[0])));
        if (axis == 'x' || axis == 'y') return;
    }
    throw std::invalid_argument("orientation must be 'x' or 'y'");
}

void mirror_checked(sam_scan& scan, char axis) {
    scan.ensure_loaded();
    require_grid(scan);
    const std::uint64_t n = static_cast<std::uint64_t>(scan.header.nlines);
    const std::uint64_t w = static_cast<std::uint64_t>(scan.header.scanspline);
    std::vector<std::uint64_t> map(static_cast<std::size_t>(scan.data->rows));
    for (std::uint64_t l = 0; l < n; ++l)
        for (std::uint64_t c = 0; c < w; ++c)
            map[l * w + c] = axis == 'x' ? l * w + (w - 1 - c) : (n - 1 - l) * w + c;
    apply_index_map(scan, map, scan.header.nlines, scan.header.scanspline);
}

}  // namespace

scan_image image(const sam_scan& scan, const std::string& mode) {
    const image_mode m = parse_image_mode(mode);
    scan.ensure_loaded();
    scan.require_geometry();
    switch (m) {
        case image_mode::max:
            return reduce_rows<std::int8_t>(
                scan, [](const std::int8_t* s, std::size_t len) { return row_extremes(s, len).hi; });
        case image_mode::absmax:
            return reduce_rows<std::int8_t>(scan, [](const std::int8_t* s, std::size_t len) {
                return absmax_of(row_extremes(s, len));
            });
        case image_mode::power:
            break;
    }
    return reduce_rows<float>(scan, row_power);
}

gated_images_result gated_images(matrix_view<std::int8_t> samples, std::uint64_t start,
                                 std::uint64_t stop) {
    if (!(start < stop && stop <= samples.cols))
        throw std::invalid_argument("gated_images: the gate [" + std::to_string(start) + ", " +
                                    std::to_string(stop) + ") must hold samples 0 to " +
                                    std::to_string(samples.cols) + " - 1");
    const std::size_t n = static_cast<std::size_t>(samples.rows);
    const std::size_t len = static_cast<std::size_t>(stop - start);
    gated_images_result out{std::vector<std::int8_t>(n), std::vector<std::int8_t>(n),
                            std::vector<float>(n)};
    parallel_rows(n, rows_threshold, [&](std::size_t r) {
        const std::int8_t* s = samples.row(r) + start;
        const extremes e = row_extremes(s, len);
        out.max[r] = e.hi;
        out.absmax[r] = absmax_of(e);
        out.power[r] = row_power(s, len);
    });
    return out;
}

void rotate(sam_scan& scan, std::int32_t degrees) {
    scan.ensure_loaded();
    int r = degrees % 360;
    if (r < 0) r += 360;
    if (r == 0) return;
    if (r != 90 && r != 180 && r != 270) throw std::invalid_argument("degrees must be 90, 180, or 270.");
    require_grid(scan);
    const std::uint64_t n = static_cast<std::uint64_t>(scan.header.nlines);
    const std::uint64_t w = static_cast<std::uint64_t>(scan.header.scanspline);
    const std::uint64_t count = scan.data->rows;
    std::vector<std::uint64_t> map(static_cast<std::size_t>(count));
    if (r == 180) {
        for (std::uint64_t k = 0; k < count; ++k) map[k] = count - 1 - k;
        apply_index_map(scan, map, scan.header.nlines, scan.header.scanspline);
        return;
    }
    // New grid is w lines of n columns; new (l', c') sits at row l' * n + c'.
    for (std::uint64_t lp = 0; lp < w; ++lp)
        for (std::uint64_t cp = 0; cp < n; ++cp)
            map[lp * n + cp] = r == 90 ? (n - 1 - cp) * w + lp : cp * w + (w - 1 - lp);
    apply_index_map(scan, map, scan.header.scanspline, scan.header.nlines);
}

sam_scan rotated(const sam_scan& scan, std::int32_t degrees) {
    sam_scan copy(scan);
    rotate(copy, degrees);
    return copy;
}

void mirror(sam_scan& scan, const std::string& orientation) {
    char axis = 0;
    check_orientation(orientation, axis);
    mirror_checked(scan, axis);
}

sam_scan mirrored(const sam_scan& scan, const std::string& orientation) {
    char axis = 0;
    check_orientation(orientation, axis);
    sam_scan copy(scan);
    mirror_checked(copy, axis);
    return copy;
}

sam_scan cropped_to_rectangle(const sam_scan& scan, std::int64_t line_start, std::int64_t line_end,
                              std::int64_t col_start, std::int64_t col_end) {
    scan.ensure_loaded();
    const std::int64_t n = scan.header.nlines;
    const std::int64_t w = scan.header.scanspline;
    if (line_start < 0 || line_start >= line_end || line_end > n)
        throw std::invalid_argument("Line range out of bounds for nlines=" + std::to_string(n));
    if (col_start < 0 || col_start >= col_end || col_end > w)
        throw std::invalid_argument("Column range out of bounds for cols=" + std::to_string(w));
    require_grid(scan);
    const std::uint64_t new_n = static_cast<std::uint64_t>(line_end - line_start);
    const std::uint64_t new_w = static_cast<std::uint64_t>(col_end - col_start);
    std::vector<std::uint64_t> kept;
    kept.reserve(static_cast<std::size_t>(new_n * new_w));
    for (std::int64_t l = line_start; l < line_end; ++l)
        for (std::int64_t c = col_start; c < col_end; ++c)
            kept.push_back(static_cast<std::uint64_t>(l * w + c));

    matrix<std::int8_t> data = gather_rows(*scan.data, kept);
    sam_header header = scan.header;
    header.nlines = static_cast<std::int64_t>(new_n);
    header.scanspline = static_cast<std::int64_t>(new_w);
    std::optional<std::vector<std::int32_t>> starts;
    if (scan.starts) starts = gather(*scan.starts, kept);
    sam_labels labels = scan.samlabels.take(kept);
    return sam_scan(std::move(data), std::move(header), std::move(starts), std::move(labels));
}

void crop_to_rectangle(sam_scan& scan, std::int64_t line_start, std::int64_t line_end,
                       std::int64_t col_start, std::int64_t col_end) {
    scan = cropped_to_rectangle(scan, line_start, line_end, col_start, col_end);
}

}  // namespace sonivex
