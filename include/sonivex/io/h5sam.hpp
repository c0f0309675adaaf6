// The single-scan file format (.h5sam): one acquisition per HDF5 file.
//
//   /header       group; acquisition metadata as scalar attributes
//   /data         int8 (n_signals, scanlen), chunks of whole rows (~1 MiB), deflate 3
//   /labels       int8 (n_signals,)
//   /label_names  fixed-length ASCII strings
//   /starts       int32 (n_signals,), only when the scan has start indices
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sonivex/array.hpp"
#include "sonivex/header.hpp"
#include "sonivex/labels.hpp"
#include "sonivex/progress.hpp"
#include "sonivex/scan.hpp"

namespace sonivex {

struct scan_file_contents {
    matrix<std::int8_t> data;
    sam_header header;
    sam_labels labels;
    std::optional<std::vector<std::int32_t>> starts;  // engaged when the file has `starts`
    file_identity identity;                            // of the file read
};

// Everything but the signal matrix, plus the open file to read it from later.
struct lazy_scan_contents {
    sam_header header;
    sam_labels labels;
    std::optional<std::vector<std::int32_t>> starts;
    lazy_source_ptr source;
};

// Writes a new file (truncating an existing one). Shapes are not checked
// against the header, but there must be one label per row of `data`
// (require_label_count) or none (an empty `labels` dataset, which readers take
// as every A-scan unlabeled), and no NUL in the path or the header's text
// (std::invalid_argument, before anything is written). Failures of HDF5 are
// std::runtime_error "write_h5sam(<path>): <detail>".
void write_h5sam(const std::string& path, matrix_view<std::int8_t> data,
                 const sam_header& header, const sam_labels& labels,
                 const std::optional<std::vector<std::int32_t>>& starts);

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
