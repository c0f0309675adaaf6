// Connected regions of a boolean image: each region's label and, in the same
// pass, its size, coordinate sums, bounding box and the sum of a value image
// over it. Labels are numbered 1, 2, ... in the raster order of each region's
// first pixel (the order scipy.ndimage.label gives), so the result does not
// depend on how the work is done.
#pragma once

#include <cstdint>
#include <vector>

#include "sonivex/array.hpp"

namespace sonivex {

// Per region (index k is label k + 1). Coordinates are (line, column) of the
// image; sums are exact integers; the value sums add the finite values of the
// region's pixels in raster order.
struct region_table {
    std::vector<std::int64_t> pixels, line_sum, col_sum;
    std::vector<std::int64_t> line_min, line_max, col_min, col_max;  // inclusive
    std::vector<double> value_sum;
    std::vector<std::int64_t> value_count;
};

struct labelled_regions {
    matrix<std::int32_t> labels;  // 0 outside every region
    region_table regions;
};

// `connectivity` 4 (edges) or 8 (edges and corners); std::invalid_argument
// otherwise, or for `values` (nullable) of another shape than `mask`.
// std::overflow_error past 2**31 - 1 regions.
labelled_regions label_regions(matrix_view<std::uint8_t> mask, int connectivity,
                               const matrix_view<double>* values);

}  // namespace sonivex
