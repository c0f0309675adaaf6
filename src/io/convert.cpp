// Streaming conversion of many .h5sam files into one .h5samd file.
#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>

#include "io/hdf5_util.hpp"
#include "io/row_chunks.hpp"
#include "io/safe_output.hpp"
#include "sonivex/io/h5sam.hpp"
#include "sonivex/io/h5samd.hpp"

namespace sonivex {

// Declared in h5samd.cpp: everything after X in the file layout.
void write_dataset_tail(hid_t file_id, const std::vector<std::int8_t>& label_values,
                        const std::vector<std::string>& label_names,
                        const std::vector<std::pair<std::int32_t, std::int32_t>>& cube_shapes,
                        const std::vector<double>& resolutions,
                        const std::vector<std::int32_t>& scanlens, bool unsupervised);

namespace {

// What the first pass keeps of every input file.
struct cube_summary {
    std::uint64_t rows = 0;
    std::int32_t scanlen = 0;
    std::pair<std::int32_t, std::int32_t> shape;
    double resolution = 0.0;
    sam_labels labels;
};

// Writing the output over one of the inputs (the same path, a symbolic or a
// hard link to it) would destroy that input: refused before anything is read.
void require_output_is_not_an_input(const std::vector<std::string>& input_paths,
                                    const std::string& output_path) {
    struct stat out;
    if (::stat(output_path.c_str(), &out) != 0) return;  // a new file is no input
    for (const std::string& p : input_paths) {
        struct stat in;
        if (::stat(p.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino)
            throw std::invalid_argument("Output path " + output_path + " is the input file " + p +
                                        "; the converter would replace it.");
    }
}

// An input whose samples or labels contradict its header is refused like an
// unreadable one.
[[noreturn]] void refuse_input(const std::string& path, const std::string& problem) {
    throw std::runtime_error("read_h5sam(" + path + "): " + problem);
}

}  // namespace

void convert_h5sam_to_h5samd(const std::vector<std::string>& input_paths,
                             const std::string& output_path, std::optional<bool> unsupervised,
                             float pad_value, progress work) {
    h5::require_c_path(output_path, "output_path");
    for (const std::string& p : input_paths) h5::require_c_path(p, "input_paths");
    if (!has_exact_extension(output_path, ".h5samd"))
        throw std::invalid_argument("Output path must end with .h5samd");
    if (input_paths.empty()) throw std::invalid_argument("At least one input path is required.");
    for (const std::string& p : input_paths)
        if (!has_exact_extension(p, ".h5sam"))
            throw std::invalid_argument("Input path must be a .h5sam file: " + p);
    require_output_is_not_an_input(input_paths, output_path);

    h5::library_start();
    h5::safe_output out(output_path);
    try {
        // Pass 1: every input is read once before the output exists, so an
        // unreadable input or a labelling problem leaves the output untouched.
        // Reading is counted once, below, where the samples are converted.
        progress checks = work.checks_only();
        std::vector<cube_summary> cubes;
        cubes.reserve(input_paths.size());
        std::uint64_t total = 0, maxlen = 0, input_bytes = 0;
        for (const std::string& p : input_paths) {
            scan_file_contents c = read_h5sam(p, &checks);
            if (!geometry_matches(c.header, c.data.rows, c.data.cols))
                refuse_input(p, data_mismatch_message);
            try {
                require_label_count(c.labels, c.data.rows);
            } catch (const std::invalid_argument& e) {
                refuse_input(p, e.what());
            }
            cube_summary s;
            s.rows = c.data.rows;
            s.scanlen = static_cast<std::int32_t>(c.data.cols);
            s.shape = {static_cast<std::int32_t>(c.header.nlines),
                       static_cast<std::int32_t>(c.header.scanspline)};
            s.resolution = c.header.resolution;
            s.labels = std::move(c.labels);
            total += s.rows;
            input_bytes += s.rows * c.data.cols;
            maxlen = std::max<std::uint64_t>(maxlen, c.data.cols);
            cubes.push_back(std::move(s));
        }
        std::vector<const sam_labels*> label_sets;
        for (const cube_summary& s : cubes) label_sets.push_back(&s.labels);
        const sam_labels merged = merged_cube_labels(label_sets);
        const bool resolved = resolve_unsupervised(unsupervised, label_sets);
        if (!resolved) require_labeled_cubes(label_sets);

        // Pass 2: X is created at its final size and filled one file at a time,
        // in batches of rows widened to float32 just before they are written,
        // so the float copy stays one batch whatever the size of a file.
        work.begin(input_bytes);
        h5::file f = out.create();
        h5::dataset X = h5::create_row_chunked(f.get(), "X", H5T_NATIVE_FLOAT, total, maxlen,
                                               4 * maxlen);
        h5::row_chunk_writer writer(X.get(), H5T_NATIVE_FLOAT);
        const std::uint64_t batch = std::min(writer.batch_rows(), std::max<std::uint64_t>(total, 1));
        array2d<float> block(batch, maxlen);
        for (std::size_t k = 0; k < input_paths.size(); ++k) {
            const std::string& p = input_paths[k];
            scan_file_contents c = read_h5sam(p, &checks);
            const std::uint64_t r = c.data.rows, cols = c.data.cols;
            // The block must be what pass 1 sized the output for.
            if (r != cubes[k].rows || cols != static_cast<std::uint64_t>(cubes[k].scanlen))
                refuse_input(p, "the file changed during the conversion");
            for (std::uint64_t row = 0; row < r; row += batch) {
                const std::uint64_t count = std::min(batch, r - row);
                for (std::uint64_t i = 0; i < count; ++i) {
                    const std::int8_t* src = c.data.row(row + i);
                    float* dst = block.row(i);
                    for (std::uint64_t j = 0; j < cols; ++j) dst[j] = static_cast<float>(src[j]);
                    std::fill(dst + cols, dst + maxlen, pad_value);
                }
                writer.append(block.base(), count);
                work.advance(count * cols);
            }
        }
        writer.finish();
        X.reset();
        std::vector<std::pair<std::int32_t, std::int32_t>> shapes;
        std::vector<double> resolutions;
        std::vector<std::int32_t> scanlens;
        for (const cube_summary& s : cubes) {
            shapes.push_back(s.shape);
            resolutions.push_back(s.resolution);
            scanlens.push_back(s.scanlen);
        }
        write_dataset_tail(f.get(), *merged.labels, merged.label_names, shapes, resolutions,
                           scanlens, resolved);
        out.commit(f, &work);
    } catch (...) {
        out.rethrow_error("convert_h5sam_to_h5samd(" + output_path + ")");
    }
}

}  // namespace sonivex
