// Streaming conversion of many .h5sam files into one .h5samd file.
#include <algorithm>
#include <stdexcept>

#include "io/file_names.hpp"
#include "io/h5samd_tail.hpp"
#include "io/hdf5_util.hpp"
#include "io/output_checks.hpp"
#include "io/row_chunks.hpp"
#include "io/safe_output.hpp"
#include "sonivex/dataset.hpp"
#include "sonivex/io/h5sam.hpp"
#include "sonivex/io/h5samd.hpp"

namespace sonivex {

namespace {

// Whether the header's grid holds `rows` A-scans.
bool grid_matches(const sam_header& h, std::uint64_t rows) {
    if (h.nlines < 0 || h.scanspline < 0) return false;
    return static_cast<unsigned __int128>(h.nlines) * static_cast<std::uint64_t>(h.scanspline) == rows;
}

// An input whose samples or labels contradict its header is refused like an
// unreadable one.
[[noreturn]] void refuse_input(const std::string& path, const std::string& problem) {
    throw std::runtime_error("read_h5sam(" + path + "): " + problem);
}

}  // namespace

conversion_plan plan_conversion(const std::vector<std::string>& input_paths,
                                std::optional<bool> unsupervised, const progress* checks) {
    // Every input's header, labels and extents (the samples stay on disk), so
    // that a labelling problem is found before the output exists; an input
    // whose samples cannot be read fails the second pass, whose output is
    // only a temporary file until it completes.
    conversion_plan plan;
    std::vector<sam_labels> labels;
    labels.reserve(input_paths.size());
    for (const std::string& p : input_paths) {
        if (checks) checks->check();
        lazy_scan_contents c = read_h5sam_metadata(p);
        const std::uint64_t rows = c.source->rows(), cols = c.source->cols();
        plan.identities.push_back(c.source->identity());
        c.source.reset();
        // The scan length is taken from the data's extents (below), so only a
        // grid that contradicts the rows would corrupt the output.
        if (!grid_matches(c.header, rows)) refuse_input(p, data_mismatch_message);
        try {
            require_label_count(c.labels, rows);
        } catch (const std::invalid_argument& e) {
            refuse_input(p, e.what());
        }
        plan.rows.push_back(rows);
        sam_header cube = c.header;
        cube.scanlen = static_cast<std::int64_t>(cols);
        record_cube(cube, plan.cube_shapes, plan.cube_resolutions, plan.scanlens);
        labels.push_back(std::move(c.labels));
        plan.total += rows;
        plan.maxlen = std::max<std::uint64_t>(plan.maxlen, cols);
    }
    std::vector<const sam_labels*> label_sets;
    for (const sam_labels& l : labels) label_sets.push_back(&l);
    plan.labels = merged_cube_labels(label_sets);
    plan.unsupervised = resolve_unsupervised(unsupervised, label_sets);
    if (!plan.unsupervised) require_labeled_cubes(label_sets);
    return plan;
}

void convert_h5sam_to_h5samd(const std::vector<std::string>& input_paths, const std::string& output_path,
                             std::optional<bool> unsupervised, float pad_value, progress work,
                             const dataset_physics* physics, float_storage storage) {
    h5::require_pooling_paths(input_paths, output_path, h5::h5sam_extension, "the converter");
    if (physics) require_physics_of(*physics, input_paths.size());

    h5::safe_output out(output_path);
    try {
        h5::library_start();
        // Pass 1: every input's header, labels and extents; reading is counted
        // once, below, where the samples are converted.
        progress checks = work.checks_only();
        const conversion_plan plan = plan_conversion(input_paths, unsupervised, &checks);
        std::uint64_t input_bytes = 0;
        for (std::size_t k = 0; k < plan.rows.size(); ++k)
            input_bytes += plan.rows[k] * static_cast<std::uint64_t>(plan.scanlens[k]);

        // Pass 2: X is created at its final size and filled one file at a time.
        // Each input is read a block of whole stored chunks at a time (inflated
        // on every core) and widened to float32 a batch of rows at a time just
        // before they are written, so memory holds one int8 block and one float
        // batch whatever the size of a file.
        work.begin(input_bytes);
        h5::file f = out.create();
        const std::uint64_t maxlen = plan.maxlen;
        h5::dataset X = create_float_matrix(f.get(), "X", plan.total, maxlen, storage);
        h5::row_chunk_writer writer(X.get(), H5T_NATIVE_FLOAT);
        const std::uint64_t batch =
            std::min(writer.batch_rows(), std::max<std::uint64_t>(plan.total, 1));
        matrix<float> widened(batch, maxlen);
        for (std::size_t k = 0; k < input_paths.size(); ++k) {
            const std::string& p = input_paths[k];
            checks.check();
            lazy_scan_contents c = read_h5sam_metadata(p);
            h5sam_source& source = *c.source;
            // The file must be the one pass 1 planned the output from, with the
            // extents pass 1 sized the output for.
            if (source.identity() != plan.identities[k])
                throw file_changed_error("read_h5sam(" + p + ")", "try again");
            const std::uint64_t r = source.rows(), cols = source.cols();
            if (r != plan.rows[k] || cols != static_cast<std::uint64_t>(plan.scanlens[k]))
                refuse_input(p, "the file changed during the conversion");
            // As many int8 bytes per read as a float batch writes: about as many
            // chunks in flight either way, read whole.
            const std::uint64_t chunk = std::max<std::uint64_t>(1, source.chunk_rows());
            const std::uint64_t wanted = batch * 4 * maxlen / std::max<std::uint64_t>(1, cols);
            const std::uint64_t block_rows = std::max<std::uint64_t>(1, wanted / chunk) * chunk;
            for (std::uint64_t first = 0; first < r; first += block_rows) {
                const matrix<std::int8_t> block =
                    source.read_range(first, std::min(block_rows, r - first));
                for (std::uint64_t row = 0; row < block.rows; row += batch) {
                    const std::uint64_t count = std::min(batch, block.rows - row);
                    widen_rows(block.row(row), count, cols, widened.mutable_base(), maxlen, pad_value);
                    writer.append(widened.base(), count);
                    work.advance(count * cols);
                }
            }
        }
        writer.finish();
        X.reset();
        write_dataset_tail(f.get(), *plan.labels.labels, plan.labels.label_names, plan.cube_shapes,
                           plan.cube_resolutions, plan.scanlens, plan.unsupervised);
        if (physics) write_dataset_physics(f.get(), *physics);
        out.commit(f, &work);
    } catch (...) {
        out.rethrow_error("convert_h5sam_to_h5samd(" + output_path + ")");
    }
}

}  // namespace sonivex
