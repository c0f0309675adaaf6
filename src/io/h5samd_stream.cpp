// .h5samd files written piece by piece; preprocessing and merging file to file.
#include "sonivex/io/h5samd_stream.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "io/file_names.hpp"
#include "io/h5samd_tail.hpp"
#include "io/hdf5_util.hpp"
#include "io/output_checks.hpp"
#include "io/row_chunks.hpp"
#include "io/safe_output.hpp"
#include "sonivex/dataset.hpp"
#include "sonivex/io/h5samd.hpp"
#include "sonivex/io/matrix_file.hpp"
#include "sonivex/parallel.hpp"

namespace sonivex {

// Writes one .h5samd file a matrix at a time, and rewrites or joins existing files through that
// writer with a few blocks of rows in memory. The writer is either between matrices or inside one,
// told apart by whether `writer` holds a value: begin_matrix sets it, append fills the matrix,
// end_matrix clears it, and bookkeeping, physics and commit are accepted only in between.
// preprocess_h5samd and merge_h5samd read and check the layout of their inputs first, then create
// the output and stream X, the bookkeeping, Z and V, and the physics into it before commit.
struct h5samd_writer::state {
    explicit state(const std::string& path) : out(path) {}
    h5::safe_output out;  // declared first: removes the temporary file after the handles close
    h5::file file;
    h5::dataset matrix;
    // Holds a value while a matrix is open, and the order checks of the other methods rest on
    // that. Declared after the dataset it writes to, so it is also destroyed before it.
    std::optional<h5::row_chunk_writer> writer;
    std::string name;
    // The extents given to begin_matrix; append and end_matrix hold the written rows against them.
    // They keep the values of the last matrix after end_matrix.
    std::uint64_t rows = 0, cols = 0;
    float_storage storage = float_storage::float32;
};

h5samd_writer::h5samd_writer(const std::string& path) {
    h5::require_c_path(path);
    h5::require_extension(path, h5::h5samd_extension, h5::letter_case::exact,
                          "Path must end with .h5samd");
    // The path checks come before this line, so a refused path throws as it is. The state is built
    // outside the try block because the handler reports through s_->out.
    s_ = std::make_unique<state>(path);
    try {
        // Has to precede the first HDF5 call: it opens the library and turns off the automatic
        // printing of error stacks, whose text goes into exceptions instead.
        h5::library_start();
        s_->file = s_->out.create();
    } catch (...) {
        s_->out.rethrow_error("write_h5samd(" + path + ")");
    }
}

// Closes from the inside out, chunk writer, dataset, then file, so that `out`, destroyed later
// with the state, finds no open handle. Without a state there is nothing to close.
h5samd_writer::~h5samd_writer() {
    if (!s_) return;
    s_->writer.reset();
    s_->matrix.reset();
    s_->file.reset();
}

// Creates the dataset at its full size at once; append then fills it from the top. `writer` is set
// only after the creation worked, so a failed call leaves the object between matrices.
void h5samd_writer::begin_matrix(const std::string& name, std::uint64_t rows, std::uint64_t cols,
                                 float_storage storage) {
    if (s_->writer) throw std::logic_error("begin_matrix: " + s_->name + " is not complete");
    // commit is handed s_->file itself, and an empty handle here is taken as a file already
    // committed, to which nothing can be added.
    if (!s_->file) throw std::logic_error("begin_matrix: the file was committed");
    s_->matrix = create_float_matrix(s_->file.get(), name.c_str(), rows, cols, storage);
    s_->storage = storage;
    // The memory type is native float for float16 storage too: callers always hand over float32
    // rows.
    s_->writer.emplace(s_->matrix.get(), H5T_NATIVE_FLOAT);
    s_->name = name;
    s_->rows = rows;
    s_->cols = cols;
}

namespace {

// The gate of the methods that need an open matrix. Getters that return a field of the state call
// it as well, because those fields outlive end_matrix and would describe the previous matrix.
h5::row_chunk_writer& current(const std::unique_ptr<h5samd_writer::state>& s) {
    if (!s->writer) throw std::logic_error("no matrix is being written");
    return *s->writer;
}

}  // namespace

void h5samd_writer::append(const float* rows, std::uint64_t count) {
    h5::row_chunk_writer& w = current(s_);
    // The remaining room is a subtraction because adding a huge `count` to the rows written could
    // wrap around. With 100 rows declared and 90 written, 10 more pass and 11 throw.
    if (count > s_->rows - w.rows_written())
        throw std::logic_error("append: more rows than " + s_->name + " holds");
    w.append(rows, count);
}

// Takes chunks compressed beforehand, in the form deflate_chunks returns. chunk_rows(), level()
// and storage() give the settings of the open matrix that such chunks have to be made with.
void h5samd_writer::append_packed(const std::vector<std::vector<unsigned char>>& chunks,
                                  std::uint64_t rows) {
    current(s_).append_packed(chunks, rows);
}

std::uint64_t h5samd_writer::matrix_cols() const {
    current(s_);
    return s_->cols;
}
std::uint64_t h5samd_writer::chunk_rows() const { return current(s_).chunk_rows(); }
int h5samd_writer::level() const { return current(s_).level(); }
float_storage h5samd_writer::storage() const {
    current(s_);
    return s_->storage;
}
std::uint64_t h5samd_writer::rows_written() const { return current(s_).rows_written(); }

// Refuses a matrix with rows still missing. The exception comes before anything is closed, so the
// matrix stays open and the missing rows can still be appended.
void h5samd_writer::end_matrix() {
    h5::row_chunk_writer& w = current(s_);
    if (w.rows_written() != s_->rows)
        throw std::logic_error("end_matrix: " + std::to_string(w.rows_written()) + " of " +
                               std::to_string(s_->rows) + " rows of " + s_->name + " written");
    // finish() needs the writer and the dataset both open; afterwards the writer goes before the
    // dataset it was given.
    w.finish();
    s_->writer.reset();
    s_->matrix.reset();
}

// The check keeps the tail from being written between the first and last row of a matrix.
void h5samd_writer::write_bookkeeping(
    const std::vector<std::int8_t>& label_values, const std::vector<std::string>& label_names,
    const std::vector<std::pair<std::int32_t, std::int32_t>>& cube_shapes,
    const std::vector<double>& cube_resolutions, const std::vector<std::int32_t>& scanlens,
    bool unsupervised) {
    if (s_->writer) throw std::logic_error("write_bookkeeping: " + s_->name + " is not complete");
    write_dataset_tail(s_->file.get(), label_values, label_names, cube_shapes, cube_resolutions,
                       scanlens, unsupervised);
}

// The two functions below compare the physics with the number of cubes before they open the
// output, so a mismatch costs no streaming.
void h5samd_writer::write_physics(const dataset_physics& physics) {
    if (s_->writer) throw std::logic_error("write_physics: " + s_->name + " is not complete");
    write_dataset_physics(s_->file.get(), physics);
}

// Until this succeeds the rows are in the temporary file of `out`, which is removed when the
// writer is destroyed without a commit.
void h5samd_writer::commit(const progress* p) {
    if (s_->writer) throw std::logic_error("commit: " + s_->name + " is not complete");
    s_->out.commit(s_->file, p);
}

// Belongs in a catch block, where there is a current exception to reword.
void h5samd_writer::rethrow_error(const std::string& context) const { s_->out.rethrow_error(context); }

std::vector<std::vector<unsigned char>> deflate_chunks(const void* data, std::uint64_t rows,
                                                       std::uint64_t row_bytes, std::uint64_t chunk_rows,
                                                       int level, float_storage storage) {
    return h5::deflate_row_chunks(data, rows, row_bytes, chunk_rows, level,
                                  storage == float_storage::float16);
}

// Four bytes per element count for float16 storage as well, so both kinds of file have chunks of
// the same rows. With 1000 columns a row takes 4000 bytes and a chunk holds 1048576 / 4000 = 262
// rows, or all rows when there are fewer.
std::uint64_t h5samd_chunk_rows(std::uint64_t rows, std::uint64_t cols) {
    return h5::chunk_rows_for(rows, 4 * cols);
}

namespace {

// Rows read, processed and written per step: whole stored chunks (about 1 MiB
// each), two per core and at least eight, so every core inflates and
// compresses while memory holds a few blocks whatever the size of the file.
std::uint64_t block_rows(const matrix_file& m) {
    // A matrix without columns counts as one byte per row; a size of zero would make
    // chunk_rows_for answer one row, and the loops would crawl.
    const std::uint64_t row_bytes = std::max<std::uint64_t>(1, m.cols() * m.element_size());
    const std::uint64_t chunk =
        m.chunk_rows() > 0 ? m.chunk_rows() : h5::chunk_rows_for(m.rows(), row_bytes);
    // With 4 threads this gives 8 chunks, with 16 threads 32.
    const std::uint64_t chunks =
        std::max<std::uint64_t>(8, 2 * static_cast<std::uint64_t>(thread_count()));
    // A step of zero would keep the `first += step` loops from ending.
    return std::max<std::uint64_t>(1, chunks * chunk);
}

// A matrix of a file whose layout an earlier pass read, refused when the file
// is no longer the one that pass read (rewritten or replaced in between).
matrix_file reopen_matrix(const std::string& path, const char* name, const h5samd_layout& layout) {
    // Opened first and compared afterwards: comparing before the open would leave a gap in which
    // the file could still be replaced.
    matrix_file m(path, name, matrix_element::float32);
    if (m.identity() != layout.identity)
        throw file_changed_error("read_h5samd(" + path + ")", "try again");
    return m;
}

// Appends every row of `source` to the writer's current matrix, block by block.
void copy_rows(matrix_file& source, h5samd_writer& w) {
    const std::uint64_t step = block_rows(source);
    // Allocated once for the largest step; a shorter last block uses just its first rows. With a
    // step of 2096 and 5000 rows the blocks hold 2096, 2096 and 808.
    matrix<float> block(std::min(step, source.rows()), source.cols());
    for (std::uint64_t first = 0; first < source.rows(); first += step) {
        const std::uint64_t count = std::min(step, source.rows() - first);
        source.read_range(first, count, block.mutable_base());
        w.append(block.base(), count);
    }
}

// Z and V of a file copied unchanged after the bookkeeping, as write_h5samd
// writes them.
void copy_features(const std::string& source, const h5samd_layout& layout, h5samd_writer& w) {
    const std::pair<const char*, const std::optional<std::pair<std::uint64_t, std::uint64_t>>*> parts[] =
        {{"Z", &layout.z_extents}, {"V", &layout.v_extents}};
    for (const auto& [name, extents] : parts) {
        if (!*extents) continue;
        matrix_file m = reopen_matrix(source, name, layout);
        // No storage is passed, so Z and V take the default of begin_matrix; the `storage`
        // argument of the public functions applies to X alone.
        w.begin_matrix(name, m.rows(), m.cols());
        copy_rows(m, w);
        w.end_matrix();
    }
}

std::string labels_mismatch(std::uint64_t labels, std::uint64_t rows) {
    return std::to_string(labels) + " labels for " + std::to_string(rows) +
           " samples; a dataset needs one label per row of X.";
}

}  // namespace

namespace {

// Feeds each step the result of the one before. steps.front() needs at least one step, which
// preprocess_h5samd makes sure of before it calls this.
matrix<float> run_steps(matrix_view<float> block, const std::vector<preprocess_step>& steps) {
    matrix<float> out = preprocess(block, steps.front().first, steps.front().second);
    for (std::size_t i = 1; i < steps.size(); ++i)
        out = preprocess(matrix_view<float>{out.rows, out.cols, out.base()}, steps[i].first,
                         steps[i].second);
    return out;
}

}  // namespace

// Steps see one block of rows at a time, so a step has to treat each row by itself for the block
// boundaries not to show in the result. The argument and layout checks all come before the output
// is created.
void preprocess_h5samd(const std::string& source, const std::string& output,
                       const std::vector<preprocess_step>& steps, progress p,
                       const dataset_physics* physics, float_storage storage) {
    h5::require_c_path(output, "output");
    h5::require_extension(output, h5::h5samd_extension, h5::letter_case::exact,
                          "Path must end with .h5samd");
    if (steps.empty()) throw std::invalid_argument("preprocessing needs at least one step");
    h5::require_output_is_not_an_input({source}, output, "preprocessing");
    const h5samd_layout layout = read_h5samd_layout(source);
    // Saving the loaded dataset would refuse it.
    if (layout.labels && layout.labels->labels->size() != layout.rows)
        throw std::invalid_argument(labels_mismatch(layout.labels->labels->size(), layout.rows));
    if (physics) require_physics_of(*physics, layout.cube_shapes.size());
    // The steps' checks and the output width, before anything is written.
    const std::uint64_t width = run_steps(matrix_view<float>{0, layout.cols, nullptr}, steps).cols;

    const std::string context = "preprocess_h5samd(" + output + ")";
    // Declared outside the try block so that the handler can tell how far things got: with a
    // writer its own rethrow_error words the failure, and when its constructor threw the general
    // HDF5 wording is used.
    std::optional<h5samd_writer> w;
    try {
        w.emplace(output);
        w->begin_matrix("X", layout.rows, width, storage);
        // Progress is counted in source elements of four bytes, whatever the stored type. The loop
        // advances in the same unit, so its blocks add up to exactly this total; Z and V are not
        // counted.
        p.begin(layout.rows * layout.cols * 4);
        if (layout.rows > 0) {
            matrix_file X = reopen_matrix(source, "X", layout);
            const std::uint64_t step = block_rows(X);
            matrix<float> block(std::min(step, layout.rows), layout.cols);
            for (std::uint64_t first = 0; first < layout.rows; first += step) {
                const std::uint64_t count = std::min(step, layout.rows - first);
                X.read_range(first, count, block.mutable_base());
                const matrix<float> done =
                    run_steps(matrix_view<float>{count, layout.cols, block.base()}, steps);
                // append gets no column count: it relies on each block having the `width` found by
                // the dry run.
                w->append(done.base(), count);
                p.advance(count * layout.cols * 4);
            }
        }
        w->end_matrix();
        // A source without labels gets one label_unlabeled per row, so that labels and rows of X
        // still match in number. With labels present this vector stays empty and costs no memory.
        const std::vector<std::int8_t> unlabeled(layout.labels ? 0 : layout.rows, label_unlabeled);
        w->write_bookkeeping(layout.labels ? *layout.labels->labels : unlabeled,
                             layout.labels ? layout.labels->label_names : std::vector<std::string>{},
                             layout.cube_shapes, layout.cube_resolutions, layout.scanlens,
                             layout.unsupervised);
        copy_features(source, layout, *w);
        if (physics) w->write_physics(*physics);
        w->commit(&p);
    } catch (...) {
        if (w) w->rethrow_error(context);
        h5::rethrow_hdf5_error(context);
    }
}

namespace {

// One input of a merge and what the first pass learnt of it.
struct merge_input {
    std::string path;
    h5samd_layout layout;
    std::vector<sam_labels> cubes;  // one label set per cube
};

[[noreturn]] void refuse_merge_input(const std::string& path, const std::string& problem) {
    throw std::invalid_argument(path + " cannot be merged: " + problem);
}

// Checks that the parts of one file agree with each other. The merge strings the inputs' per-cube
// and per-row lists together, so one file with an entry too few would shift those of every file
// after it.
merge_input inspect_merge_input(const std::string& path) {
    merge_input in{path, read_h5samd_layout(path), {}};
    const h5samd_layout& l = in.layout;
    const std::size_t n = l.cube_shapes.size();
    if (l.cube_resolutions.size() != n || l.scanlens.size() != n)
        refuse_merge_input(path, "'cube_shapes', 'cube_resolutions' and 'scanlens' describe " +
                                     std::to_string(n) + ", " +
                                     std::to_string(l.cube_resolutions.size()) + " and " +
                                     std::to_string(l.scanlens.size()) + " cubes");
    std::uint64_t rows = 0;
    for (const auto& [nl, nc] : l.cube_shapes) {
        // Has to come before the casts below, which would turn -1 into 18446744073709551615.
        if (nl < 0 || nc < 0) refuse_merge_input(path, "a cube has a negative shape");
        // Widened before multiplying: 50000 x 50000 is 2500000000, more than a 32-bit int holds.
        rows += static_cast<std::uint64_t>(nl) * static_cast<std::uint64_t>(nc);
    }
    if (rows != l.rows)
        refuse_merge_input(path, "its cubes hold " + std::to_string(rows) + " A-scans but 'X' has " +
                                     std::to_string(l.rows) + " rows");
    if (!l.label_values.empty() && l.label_values.size() != l.rows)
        refuse_merge_input(path, "it has " + std::to_string(l.label_values.size()) + " labels for " +
                                     std::to_string(l.rows) + " rows of 'X'");
    for (const auto* e : {&l.z_extents, &l.v_extents})
        if (*e && (*e)->first != l.rows)
            refuse_merge_input(path, std::string(e == &l.z_extents ? "'Z'" : "'V'") + " has " +
                                         std::to_string((*e)->first) + " rows for " +
                                         std::to_string(l.rows) + " rows of 'X'");
    // Each cube's stored labels with the file's names, as the converter holds
    // the labels of one scan (files without labels: every A-scan unlabeled).
    std::uint64_t start = 0;
    // `start` moves through the labels cube by cube: shapes (2, 3) and (4, 5) take the labels [0,
    // 6) and [6, 26). The row checks above make the last slice end exactly at the end of
    // label_values.
    for (const auto& [nl, nc] : l.cube_shapes) {
        const std::uint64_t count = static_cast<std::uint64_t>(nl) * static_cast<std::uint64_t>(nc);
        sam_labels cube;
        if (l.label_values.empty())
            *cube.labels = std::vector<std::int8_t>(count, label_unlabeled);
        else
            *cube.labels = std::vector<std::int8_t>(
                l.label_values.begin() + static_cast<std::ptrdiff_t>(start),
                l.label_values.begin() + static_cast<std::ptrdiff_t>(start + count));
        cube.label_names = l.label_names;
        in.cubes.push_back(std::move(cube));
        start += count;
    }
    return in;
}

// Z or V of the merged file: present when every input has it, with one width.
std::optional<std::uint64_t> merged_feature_width(const std::vector<merge_input>& inputs, bool z) {
    const auto extents = [z](const merge_input& in) {
        return z ? in.layout.z_extents : in.layout.v_extents;
    };
    const char* name = z ? "'Z'" : "'V'";
    const std::size_t with = static_cast<std::size_t>(std::count_if(
        inputs.begin(), inputs.end(), [&](const merge_input& in) { return extents(in).has_value(); }));
    if (with == 0) return std::nullopt;
    // Compares with the first input. When that one lacks the matrix, the first round refuses it
    // before its extents are dereferenced. Inputs without rows are held to the same rule.
    for (const merge_input& in : inputs) {
        if (!extents(in))
            refuse_merge_input(in.path,
                               std::string("it has no ") + name + " while other inputs have one");
        if (extents(in)->second != extents(inputs.front())->second)
            refuse_merge_input(in.path, std::string("its ") + name + " has " +
                                            std::to_string(extents(in)->second) + " columns, that of " +
                                            inputs.front().path + " " +
                                            std::to_string(extents(inputs.front())->second));
    }
    return extents(inputs.front())->second;
}

}  // namespace

// Both passes go through the inputs in the order given, which keeps rows, labels, shapes and
// scanlens of the merged file aligned.
void merge_h5samd(const std::vector<std::string>& inputs, const std::string& output, float pad_value,
                  std::optional<bool> unsupervised, progress p, const dataset_physics* physics,
                  float_storage storage) {
    h5::require_pooling_paths(inputs, output, h5::h5samd_extension, "the merge");

    // Pass 1: every input's layout, checked, and the merged bookkeeping,
    // before the output exists.
    std::vector<merge_input> parts;
    std::uint64_t total = 0, width = 0;
    for (const std::string& path : inputs) {
        parts.push_back(inspect_merge_input(path));
        total += parts.back().layout.rows;
        // The widest X sets the common width: with inputs of 800 and 1000 columns, each row of the
        // first gains 200 values of pad_value.
        width = std::max(width, parts.back().layout.cols);
    }
    // Pointers into `parts`, taken once it is complete; it must not change while they are in use.
    std::vector<const sam_labels*> label_sets;
    std::vector<std::pair<std::int32_t, std::int32_t>> shapes;
    std::vector<double> resolutions;
    std::vector<std::int32_t> scanlens;
    for (const merge_input& in : parts) {
        for (const sam_labels& cube : in.cubes) label_sets.push_back(&cube);
        shapes.insert(shapes.end(), in.layout.cube_shapes.begin(), in.layout.cube_shapes.end());
        resolutions.insert(resolutions.end(), in.layout.cube_resolutions.begin(),
                           in.layout.cube_resolutions.end());
        scanlens.insert(scanlens.end(), in.layout.scanlens.begin(), in.layout.scanlens.end());
    }
    // A single input without cubes is accepted as long as another one has some.
    if (label_sets.empty()) throw std::invalid_argument("The inputs hold no cubes.");
    const sam_labels merged = merged_cube_labels(label_sets);
    const bool resolved = resolve_unsupervised(unsupervised, label_sets);
    // Labels are demanded of the cubes only when the merged file is not going to be unsupervised.
    if (!resolved) require_labeled_cubes(label_sets);
    const std::optional<std::uint64_t> z_width = merged_feature_width(parts, true);
    const std::optional<std::uint64_t> v_width = merged_feature_width(parts, false);
    if (physics) require_physics_of(*physics, shapes.size());

    // Pass 2: the rows of every input in order, widened to the common width.
    const std::string context = "merge_h5samd(" + output + ")";
    std::optional<h5samd_writer> w;
    try {
        w.emplace(output);
        w->begin_matrix("X", total, width, storage);
        p.begin(total * width * 4);
        for (const merge_input& in : parts) {
            // Such an input may still add cubes to the bookkeeping, but it has no rows to read.
            if (in.layout.rows == 0) continue;
            matrix_file X = reopen_matrix(in.path, "X", in.layout);
            const std::uint64_t step = block_rows(X);
            const std::uint64_t cols = X.cols();
            // Needed only for an input narrower than the output; otherwise it has no rows and the
            // file is read straight into `wide`.
            matrix<float> narrow(cols < width ? std::min(step, X.rows()) : 0, cols);
            // Left uninitialized because each block is filled before append reads it.
            matrix<float> wide = matrix<float>::uninitialized(std::min(step, X.rows()), width);
            for (std::uint64_t first = 0; first < X.rows(); first += step) {
                const std::uint64_t count = std::min(step, X.rows() - first);
                if (cols == width) {
                    X.read_range(first, count, wide.mutable_base());
                } else {
                    X.read_range(first, count, narrow.mutable_base());
                    widen_rows(narrow.base(), count, cols, wide.mutable_base(), width, pad_value);
                }
                w->append(wide.base(), count);
                p.advance(count * width * 4);
            }
        }
        w->end_matrix();
        w->write_bookkeeping(*merged.labels, merged.label_names, shapes, resolutions, scanlens,
                             resolved);
        // merged_feature_width has already found one width for all inputs, so these rows are
        // copied without padding.
        for (const auto& [name, feature_width] : {std::pair{"Z", z_width}, std::pair{"V", v_width}}) {
            if (!feature_width) continue;
            w->begin_matrix(name, total, *feature_width);
            for (const merge_input& in : parts) {
                if (in.layout.rows == 0) continue;
                matrix_file m = reopen_matrix(in.path, name, in.layout);
                copy_rows(m, *w);
            }
            w->end_matrix();
        }
        if (physics) w->write_physics(*physics);
        w->commit(&p);
    } catch (...) {
        if (w) w->rethrow_error(context);
        h5::rethrow_hdf5_error(context);
    }
}

}  // namespace sonivex
