/*
 * Stacks the samples of several cubes into one matrix X, one A-scan per row, and finds each cube's
 * rows again afterwards. assemble_dataset checks the inputs, records every cube's shape, then
 * fills X in the same order and merges the labels if the dataset is supervised. No row offsets are
 * stored: cube() derives them by summing the shapes before k, and cube_of and cube_labels copy the
 * resulting range into a lines by columns block. The order of cube_shapes must therefore match the
 * order of the rows in X, Z, V and the labels.
 */
#include "sonivex/dataset.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

#include "sonivex/layout_error.hpp"

namespace sonivex {

namespace {

// A null matrix stays null, so a dataset without Z or V keeps that state in its copy; otherwise
// the copy gets a matrix object of its own.
shared_matrix clone(const shared_matrix& m) { return m ? std::make_shared<matrix<float>>(*m) : nullptr; }

}  // namespace

sam_dataset sam_dataset::copy() const {
    sam_dataset d;
    d.X = clone(X);
    // Labels go through their own copy(), which builds a new label vector, so relabelling the copy
    // leaves this dataset's values alone.
    if (labels) d.labels = labels->copy();
    d.cube_shapes = cube_shapes;
    d.cube_resolutions = cube_resolutions;
    d.scanlens = scanlens;
    d.pad_value = pad_value;
    d.unsupervised = unsupervised;
    d.Z = clone(Z);
    d.V = clone(V);
    d.train_indices = train_indices;
    d.test_indices = test_indices;
    d.shuffled = shuffled;
    return d;
}

// Gives the half-open row range of cube k. With shapes (2,3) and (4,5), cube 1 starts at 2 * 3 = 6
// and ends at 6 + 20 = 26. The range comes from the shapes alone, so callers must still compare
// its end with the data they index.
sam_dataset::cube_range sam_dataset::cube(std::int32_t k) const {
    if (k < 0 || static_cast<std::size_t>(k) >= cube_shapes.size())
        throw std::out_of_range("cube index out of range");
    std::uint64_t start = 0;
    // The product is formed in 64 bits because two int32 sizes can multiply past int32.
    for (std::int32_t j = 0; j < k; ++j)
        start += static_cast<std::uint64_t>(static_cast<std::int64_t>(cube_shapes[j].first) *
                                            cube_shapes[j].second);
    const auto [nl, nc] = cube_shapes[static_cast<std::size_t>(k)];
    const auto count = static_cast<std::uint64_t>(static_cast<std::int64_t>(nl) * nc);
    return {start, start + count, nl, nc};
}

spatial_records sam_dataset::spatial(bool with_positions) const {
    spatial_records out;
    // Sized up front: cube shapes (of a loaded file) claiming more records
    // than memory holds fail at once instead of growing three vectors record
    // by record until memory runs out.
    std::uint64_t total = 0;
    for (const auto& [nl, nc] : cube_shapes) {
        // Only positive counts are added: a negative one cast to unsigned would become a huge
        // number.
        const std::int64_t count = static_cast<std::int64_t>(nl) * nc;
        if (count > 0 && __builtin_add_overflow(total, static_cast<std::uint64_t>(count), &total))
            throw std::bad_alloc();
    }
    // Without this check reserve() would report such a size as std::length_error; here every
    // impossible size ends in std::bad_alloc.
    if (total > out.idx.max_size()) throw std::bad_alloc();
    out.idx.reserve(total);
    if (with_positions) {
        out.x.reserve(total);
        out.y.reserve(total);
    }
    for (std::size_t k = 0; k < cube_shapes.size(); ++k) {
        const auto [nl, nc] = cube_shapes[k];
        const std::int64_t count = static_cast<std::int64_t>(nl) * nc;
        // A cube without a recorded resolution gets a step of 0, which puts all its positions at
        // 0.
        const double c = (k < cube_resolutions.size() ? cube_resolutions[k] : 0.0) * 0.001;
        if (count > 0)
            out.idx.insert(out.idx.end(), static_cast<std::size_t>(count), static_cast<std::int32_t>(k));
        if (!with_positions) continue;
        // Records run line by line: the remainder by nc is the column (x), the quotient the line
        // (y). With nc = 3 and resolution 10 the step is 0.01, so j = 5 gives x = 0.02 and y =
        // 0.01. A cube with no columns has count 0 and never reaches the division.
        for (std::int64_t j = 0; j < count; ++j) {
            out.x.push_back(static_cast<float>(static_cast<double>(j % nc) * c));
            out.y.push_back(static_cast<float>(static_cast<double>(j / nc) * c));
        }
    }
    return out;
}

array3d<float> sam_dataset::cube_of(matrix_view<float> signals, std::int32_t k) const {
    const cube_range r = cube(k);
    array3d<float> out(static_cast<std::uint64_t>(r.nlines), static_cast<std::uint64_t>(r.cols),
                       signals.cols);
    // A cube that reaches past the matrix (an inconsistent file, or a Z/V with
    // fewer rows) is refused rather than read out of bounds.
    if (r.end > signals.rows) throw std::out_of_range("cube rows exceed the rows of the matrix");
    // One block copy is enough because a cube's rows are consecutive: line i, column j is row
    // start + i * cols + j. An empty cube is skipped, since memcpy needs valid pointers even for
    // zero bytes.
    if (!out.data.empty())
        std::memcpy(out.data.data(), signals.row(r.start), out.data.size() * sizeof(float));
    return out;
}

matrix<std::int8_t> sam_dataset::cube_labels(std::int32_t k) const {
    // Checked first, so an unsupervised dataset reports its missing labels before the cube index
    // is looked at.
    const sam_labels& l = require_labels();
    const cube_range r = cube(k);
    matrix<std::int8_t> out(static_cast<std::uint64_t>(r.nlines), static_cast<std::uint64_t>(r.cols));
    if (r.end > l.labels->size()) throw std::out_of_range("cube rows exceed the number of labels");
    // Labels use the same row numbering as X, so the range from cube() applies to them unchanged.
    std::copy(l.labels->begin() + static_cast<std::ptrdiff_t>(r.start),
              l.labels->begin() + static_cast<std::ptrdiff_t>(r.end), out.data.begin());
    return out;
}

const sam_labels& sam_dataset::require_labels() const {
    // labels stays unset in an unsupervised dataset, which is what this test relies on.
    if (!labels) throw std::runtime_error("This dataset is unsupervised. Labels are not available.");
    // A file may hold a label vector of another length than X.
    if (labels->labels->size() != X->rows)
        throw std::invalid_argument(std::to_string(labels->labels->size()) + " labels for " +
                                    std::to_string(X->rows) +
                                    " samples; a dataset needs one label per row of X.");
    return *labels;
}

sam_labels& sam_dataset::require_labels() {
    // Reuses the checks of the const overload. Casting const away is valid because this overload
    // is only called on a non-const dataset.
    return const_cast<sam_labels&>(std::as_const(*this).require_labels());
}

// A cube passes as soon as one of its A-scans is labeled; the first cube with none is named in the
// error.
void require_labeled_cubes(const std::vector<const sam_labels*>& labels) {
    for (std::size_t k = 0; k < labels.size(); ++k)
        if (!labels[k]->is_labeled())
            throw std::invalid_argument(
                "Cube " + std::to_string(k) +
                " is unlabeled but dataset is supervised. Either set unsupervised=true or ensure "
                "all cubes have labels.");
}

bool resolve_unsupervised(std::optional<bool> requested, const std::vector<const sam_labels*>& labels) {
    // An explicit request wins over what the labels say. Without one, a single fully unlabeled
    // cube makes the whole dataset unsupervised.
    if (requested) return *requested;
    return std::any_of(labels.begin(), labels.end(),
                       [](const sam_labels* l) { return !l->is_labeled(); });
}

sam_labels merged_cube_labels(const std::vector<const sam_labels*>& labels) {
    // merge_labels refuses fewer than two sets. The single set also keeps its class numbers,
    // whereas merging renumbers them.
    if (labels.size() == 1) return labels.front()->copy();
    std::vector<sam_labels> copies;
    copies.reserve(labels.size());
    for (const sam_labels* l : labels) copies.push_back(*l);
    return merge_labels(copies);
}

void record_cube(const sam_header& h, std::vector<std::pair<std::int32_t, std::int32_t>>& cube_shapes,
                 std::vector<double>& cube_resolutions, std::vector<std::int32_t>& scanlens) {
    // Each call appends one entry to all three vectors, so index k means the same cube in each of
    // them.
    cube_shapes.emplace_back(static_cast<std::int32_t>(h.nlines),
                             static_cast<std::int32_t>(h.scanspline));
    cube_resolutions.push_back(h.resolution);
    scanlens.push_back(static_cast<std::int32_t>(h.scanlen));
}

std::vector<std::int64_t> iota_indices(std::uint64_t n) {
    std::vector<std::int64_t> v(static_cast<std::size_t>(n));
    std::iota(v.begin(), v.end(), std::int64_t{0});
    return v;
}

sam_dataset assemble_dataset(const std::vector<cube_input>& cubes, float pad_value,
                             std::optional<bool> unsupervised) {
    if (cubes.empty())
        throw std::invalid_argument("SAMDataset must be initialized with at least one SAMHandler.");
    sam_dataset d;
    std::uint64_t total = 0, maxlen = 0;
    std::vector<const sam_labels*> cube_labels;
    // First pass: every cube is checked and the final size is found before the matrix is
    // allocated.
    for (const cube_input& c : cubes) {
        const sam_header& h = *c.header;
        // The header decides the block's shape; it must describe the samples we
        // actually hold, or the copy below would read outside them.
        if (h.nlines < 0 || h.scanspline < 0 || h.scanlen < 0 ||
            static_cast<std::uint64_t>(h.scanlen) != c.cols ||
            checked_product(static_cast<std::uint64_t>(h.nlines),
                            static_cast<std::uint64_t>(h.scanspline), matrix_overflow_message) != c.rows)
            throw data_mismatch_error();
        // The product is discarded; the call is made for its check alone.
        checked_product(c.rows, c.cols, matrix_overflow_message);
        total += c.rows;
        // The widest cube sets the row length of X: cubes of 512 and 1024 samples give rows of
        // 1024.
        maxlen = std::max<std::uint64_t>(maxlen, c.cols);
        record_cube(h, d.cube_shapes, d.cube_resolutions, d.scanlens);
        // Every cube's labels are copied through the label constructor.
        if (c.labels->labels->empty()) throw std::invalid_argument("Labels array cannot be empty.");
        // Label counts are checked even if the dataset turns out unsupervised and drops the
        // labels.
        require_label_count(*c.labels, c.rows);
        cube_labels.push_back(c.labels);
    }
    d.pad_value = pad_value;
    // Each sample is converted by value straight into its padded row.
    auto X = std::make_shared<matrix<float>>(total, maxlen);
    // Advances by each cube's rows in input order, so it equals the start that cube() later
    // derives from the recorded shapes.
    std::uint64_t row = 0;
    for (const cube_input& c : cubes) {
        widen_rows(c.samples, c.rows, c.cols, X->row(row), maxlen, pad_value);
        row += c.rows;
    }
    d.X = std::move(X);
    d.unsupervised = resolve_unsupervised(unsupervised, cube_labels);
    if (!d.unsupervised) {
        // Matters when the caller asked for a supervised dataset explicitly, since
        // resolve_unsupervised then did not look at the labels.
        require_labeled_cubes(cube_labels);
        d.labels = merged_cube_labels(cube_labels);
    }
    // All rows start out as training rows, in row order; no test rows are chosen here.
    d.train_indices = iota_indices(total);
    return d;
}

}  // namespace sonivex
