// Small shared helpers of the signal-processing kernels (not a public header).
#pragma once

#include <algorithm>
#include <cstddef>

#include "sonivex/array.hpp"
#include "sonivex/parallel.hpp"

namespace sonivex::detail {

// The loop of every row-wise kernel: a new rows x out_cols float32 matrix
// whose rows block(src, dst, count) computes from the same rows of `in`
// (count consecutive rows starting at src = in.row(r) and dst = out.row(r)),
// blocks spread over the threads by parallel_row_blocks when there are more
// than `threshold` rows. Blocks hold whole groups of `group` rows (for
// kernels that fill the lanes of a vector with rows).
template <class Block>
matrix<float> map_row_blocks(matrix_view<float> in, std::size_t out_cols, std::size_t threshold,
                             Block&& block, std::size_t group = 1) {
    matrix<float> out = matrix<float>::uninitialized(in.rows, out_cols);
    mark_result_buffer(out.data.data(), out.data.size() * sizeof(float));
    const std::size_t rows = in.rows, groups = (rows + group - 1) / group;
    parallel_row_blocks(groups, threshold / group, [&](std::size_t gbegin, std::size_t gend) {
        const std::size_t begin = gbegin * group, end = std::min(gend * group, rows);
        block(in.row(begin), out.row(begin), end - begin);
    });
    return out;
}

// Sum of f(i) over i in [0, n), accumulated in double in eight interleaved
// partial sums (element i goes to partial sum i % 8) that are then added
// pairwise. The order of additions depends only on n, never on the CPU, the
// vector width or the thread count, and the independent partial sums let the
// loop run at memory speed instead of at the latency of one addition chain.
template <class F>
inline double lane_sum(std::size_t n, F&& f) {
    constexpr std::size_t L = 8;
    double acc[L] = {};
    std::size_t i = 0;
    for (; i + L <= n; i += L)
        for (std::size_t l = 0; l < L; ++l) acc[l] += f(i + l);
    for (std::size_t l = 0; i + l < n; ++l) acc[l] += f(i + l);
    return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

}  // namespace sonivex::detail
