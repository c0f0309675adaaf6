// A pool of A-scans from one or more scans ("cubes") as one padded float32 matrix.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "sonivex/array.hpp"
#include "sonivex/header.hpp"
#include "sonivex/labels.hpp"

namespace sonivex {

// Matrices handed to Python as zero-copy views are shared: replacing one (for
// example by preprocessing) never frees memory a live view still points at.
using shared_matrix = std::shared_ptr<matrix<float>>;

// One source cube: its int8 samples (rows x cols, row-major), header and labels.
struct cube_input {
    const std::int8_t* samples = nullptr;
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
    const sam_header* header = nullptr;
    const sam_labels* labels = nullptr;
};

struct spatial_records {
    std::vector<std::int32_t> idx;  // cube id per row
    std::vector<float> x;  // column position in mm
    std::vector<float> y;  // row position in mm
};

struct sam_dataset {
    shared_matrix X = std::make_shared<matrix<float>>();
    std::optional<sam_labels> labels;
    std::vector<std::pair<std::int32_t, std::int32_t>> cube_shapes;  // (nlines, cols)
    std::vector<double> cube_resolutions;  // um per pixel
    std::vector<std::int32_t> scanlens;
    float pad_value = 0.0f;
    bool unsupervised = false;
    shared_matrix Z;  // null when unset
    shared_matrix V;  // null when unset
    std::vector<std::int64_t> train_indices;
    std::vector<std::int64_t> test_indices;
    bool shuffled = false;

    std::uint64_t num_samples() const { return X->rows; }
    std::uint64_t maxlen() const { return X->cols; }

    // Deep copy (matrices included; labels through the label constructor).
    sam_dataset copy() const;

    // Row range [start, end) and grid shape of cube k; "cube index out of range"
    // (std::out_of_range) unless 0 <= k < number of cubes.
    struct cube_range {
        std::uint64_t start, end;
        std::int32_t nlines, cols;
    };
    cube_range cube(std::int32_t k) const;

    // Provenance records in cube order; without positions only the cube ids
    // are produced (x and y stay empty).
    spatial_records spatial(bool with_positions = true) const;

    // Cube k of a per-row matrix (X, Z or V) as (nlines, cols, width).
    array3d<float> cube_of(matrix_view<float> signals, std::int32_t k) const;
    // Cube k of the labels as (nlines, cols); requires labels.
    matrix<std::int8_t> cube_labels(std::int32_t k) const;

    // The labels, or std::runtime_error "This dataset is unsupervised. Labels are not available.";
    // std::invalid_argument when there is not one label per row of X (a file may say otherwise).
    sam_labels& require_labels();
    const sam_labels& require_labels() const;
};

// Builds a dataset from cubes: rows padded on the right with pad_value to the
// longest scan length, per-cube bookkeeping, labels merged by name unless the
// dataset is unsupervised (None = supervised only when every cube is labeled).
sam_dataset assemble_dataset(const std::vector<cube_input>& cubes, float pad_value,
                             std::optional<bool> unsupervised);

// The check shared by the constructor and the converter: in a supervised
// dataset every cube must carry at least one label.
void require_labeled_cubes(const std::vector<const sam_labels*>& labels);

// Decides the unsupervised flag: the given value, or true when any cube is unlabeled.
bool resolve_unsupervised(std::optional<bool> requested, const std::vector<const sam_labels*>& labels);

// Merged labels of the cubes: merge_labels for two or more, a copy for one.
sam_labels merged_cube_labels(const std::vector<const sam_labels*>& labels);

// Appends one cube's entries to the per-cube lists of a dataset or a file:
// grid shape (nlines, cols), resolution and scan length from its header.
void record_cube(const sam_header& header,
                 std::vector<std::pair<std::int32_t, std::int32_t>>& cube_shapes,
                 std::vector<double>& cube_resolutions, std::vector<std::int32_t>& scanlens);

// `rows` rows of `cols` samples converted to float32 into rows of `width`
// (>= cols) values whose last width - cols values are `pad`: how every row of
// a pooled matrix is laid out.
template <class T>
void widen_rows(const T* src, std::uint64_t rows, std::uint64_t cols, float* dst, std::uint64_t width,
                float pad) {
    for (std::uint64_t i = 0; i < rows; ++i, src += cols, dst += width) {
        for (std::uint64_t j = 0; j < cols; ++j) dst[j] = static_cast<float>(src[j]);
        std::fill(dst + cols, dst + width, pad);
    }
}

// 0, 1, ..., n - 1.
std::vector<std::int64_t> iota_indices(std::uint64_t n);

}  // namespace sonivex
