// Connected regions by runs: each line's runs of set pixels are joined to the
// runs of the line above that touch them (union-find over run indices, the
// smaller index always the root), so the root of a region is its first run in
// raster order and numbering the roots in order gives the raster numbering.
#include "sonivex/regions.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace sonivex {

namespace {

struct run {
    std::uint64_t line, start, end;  // pixels [start, end) of the line
};

std::size_t root_of(std::vector<std::size_t>& parent, std::size_t i) {
    while (parent[i] != i) {
        parent[i] = parent[parent[i]];  // path halving
        i = parent[i];
    }
    return i;
}

void join(std::vector<std::size_t>& parent, std::size_t a, std::size_t b) {
    a = root_of(parent, a);
    b = root_of(parent, b);
    if (a < b)
        parent[b] = a;
    else if (b < a)
        parent[a] = b;
}

// Whether a word of 8 pixels holds a zero byte (the classic bit trick).
bool has_zero_byte(std::uint64_t w) {
    return ((w - 0x0101010101010101ull) & ~w & 0x8080808080808080ull) != 0;
}

std::uint64_t word_at(const std::uint8_t* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// The runs of set pixels of one line, appended to `runs`; 8 pixels at a time
// through the stretches that are all clear or all set.
void find_runs(const std::uint8_t* row, std::uint64_t line, std::uint64_t cols, std::vector<run>& runs) {
    std::uint64_t c = 0;
    while (c < cols) {
        while (c + 8 <= cols && word_at(row + c) == 0) c += 8;
        while (c < cols && row[c] == 0) ++c;
        if (c == cols) break;
        const std::uint64_t start = c;
        while (c + 8 <= cols && !has_zero_byte(word_at(row + c))) c += 8;
        while (c < cols && row[c] != 0) ++c;
        runs.push_back({line, start, c});
    }
}

}  // namespace

labelled_regions label_regions(matrix_view<std::uint8_t> mask, int connectivity,
                               const matrix_view<double>* values) {
    if (connectivity != 4 && connectivity != 8)
        throw std::invalid_argument("connectivity must be 4 or 8, got " + std::to_string(connectivity));
    if (values != nullptr && (values->rows != mask.rows || values->cols != mask.cols))
        throw std::invalid_argument("values must have the shape of the mask");
    // Runs of one line touch a run of the line above when their column spans
    // overlap, or (8-connectivity) meet at a corner.
    const std::uint64_t reach = connectivity == 8 ? 1 : 0;

    std::vector<run> runs;
    std::vector<std::size_t> parent;
    std::size_t above_first = 0, above_end = 0;  // the runs of the line above
    for (std::uint64_t line = 0; line < mask.rows; ++line) {
        const std::size_t first = runs.size();
        find_runs(mask.row(line), line, mask.cols, runs);
        std::size_t j = above_first;
        for (std::size_t i = first; i < runs.size(); ++i) {
            parent.push_back(i);
            const run& r = runs[i];
            // Runs above that end before this one can reach are done with.
            while (j < above_end && runs[j].end + reach <= r.start) ++j;
            for (std::size_t k = j; k < above_end && runs[k].start < r.end + reach; ++k)
                join(parent, i, k);
            // The last run above that touched may touch the next run too: j stays.
        }
        above_first = first;
        above_end = runs.size();
    }

    std::vector<std::int32_t> label_of_run(runs.size());
    std::int64_t count = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const std::size_t root = root_of(parent, i);
        if (root == i) {
            if (count == std::numeric_limits<std::int32_t>::max())
                throw std::overflow_error("label_regions: more than 2**31 - 1 regions");
            label_of_run[i] = static_cast<std::int32_t>(++count);
        } else {
            label_of_run[i] = label_of_run[root];  // root < i: numbered already
        }
    }

    labelled_regions out;
    // Every element is written below, the background between the runs included.
    out.labels = matrix<std::int32_t>::uninitialized(mask.rows, mask.cols);
    std::int32_t* const labels = out.labels.data.data();
    std::size_t written = 0;  // elements of `labels` set so far, in raster order
    region_table& t = out.regions;
    const auto n = static_cast<std::size_t>(count);
    t.pixels.assign(n, 0);
    t.line_sum.assign(n, 0);
    t.col_sum.assign(n, 0);
    t.line_min.assign(n, std::numeric_limits<std::int64_t>::max());
    t.line_max.assign(n, -1);
    t.col_min.assign(n, std::numeric_limits<std::int64_t>::max());
    t.col_max.assign(n, -1);
    t.value_sum.assign(n, 0.0);
    t.value_count.assign(n, 0);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const run& r = runs[i];
        const std::int32_t label = label_of_run[i];
        const auto k = static_cast<std::size_t>(label - 1);
        const auto length = static_cast<std::int64_t>(r.end - r.start);
        const auto line = static_cast<std::int64_t>(r.line);
        const auto start = static_cast<std::int64_t>(r.start);
        const auto last = static_cast<std::int64_t>(r.end) - 1;
        t.pixels[k] += length;
        t.line_sum[k] += line * length;
        t.col_sum[k] += (start + last) * length / 2;  // (start + last) * length is even
        t.line_min[k] = std::min(t.line_min[k], line);
        t.line_max[k] = std::max(t.line_max[k], line);
        t.col_min[k] = std::min(t.col_min[k], start);
        t.col_max[k] = std::max(t.col_max[k], last);
        const std::size_t first = static_cast<std::size_t>(r.line * mask.cols + r.start);
        std::fill(labels + written, labels + first, 0);
        std::fill(labels + first, labels + first + (r.end - r.start), label);
        written = first + (r.end - r.start);
        if (values != nullptr) {
            const double* v = values->row(r.line);
            for (std::uint64_t c = r.start; c < r.end; ++c) {
                if (std::isfinite(v[c])) {
                    t.value_sum[k] += v[c];
                    ++t.value_count[k];
                }
            }
        }
    }
    std::fill(labels + written, labels + out.labels.size(), 0);
    return out;
}

}  // namespace sonivex
