// Reader and writer of .h5samd files.
#include "sonivex/io/h5samd.hpp"

#include <stdexcept>
#include <tuple>

#include "io/file_names.hpp"
#include "io/h5samd_tail.hpp"
#include "io/half_float.hpp"
#include "io/hdf5_util.hpp"
#include "io/read_only_file.hpp"
#include "io/row_chunks.hpp"
#include "io/safe_output.hpp"

namespace sonivex {

namespace {

// Unlike .h5sam paths, the case must match: "set.H5SAMD" is refused. The NUL check runs first, so
// the extension is judged on a path that the C library will see whole.
void require_h5samd(const std::string& path) {
    h5::require_c_path(path);
    h5::require_extension(path, h5::h5samd_extension, h5::letter_case::exact,
                          "Path must end with .h5samd");
}

// Creates the dataset and fills it in one go from a matrix already in memory. The converter, which
// has no such matrix, calls create_float_matrix itself and appends rows.
void write_float_matrix(hid_t loc, const char* name, matrix_view<float> m, progress& p) {
    h5::dataset d = create_float_matrix(loc, name, m.rows, m.cols);
    h5::write_row_chunked(d.get(), H5T_NATIVE_FLOAT, m.base(), m.rows, 4 * m.cols, &p);
}

// Asks for native floats whatever the file stores, so a matrix written as half floats is widened
// by HDF5 and reaches the caller as float32.
shared_matrix read_float_matrix(hid_t dataset_id, progress& p) {
    return std::make_shared<matrix<float>>(
        h5::read_matrix<float>(dataset_id, H5T_NATIVE_FLOAT, matrix_not_2d, &p));
}

// Four bytes per float32 element, and 0 for a matrix the dataset does not have. The sum over X, Z
// and V is the total that the progress of a write counts towards.
std::uint64_t matrix_bytes(const shared_matrix& m) { return m ? 4 * m->rows * m->cols : 0; }

// Bytes a float32 matrix of the file takes in memory, 0 when it is absent or
// unreadable (the read that follows reports that in its usual order).
std::uint64_t stored_matrix_bytes(hid_t loc, const char* name) {
    try {
        return h5::read_if_present(loc, name,
                                   [](hid_t d) -> std::uint64_t {
                                       const h5::matrix_extents e =
                                           h5::matrix_extents_of(d, matrix_not_2d);
                                       // Divides instead of multiplying, so the test itself cannot
                                       // overflow. UINT64_MAX / 4 is 2^62 - 1, so declared extents
                                       // of 2^62 rows by 1 column give 0 rather than a product
                                       // that wraps. The test for zero columns guards the
                                       // division.
                                       if (e.cols != 0 && e.rows > UINT64_MAX / 4 / e.cols) return 0;
                                       return 4 * e.rows * e.cols;
                                   })
            .value_or(0);
    } catch (const std::exception&) {
        // Empties HDF5's default error stack, which may still hold entries from the failure
        // swallowed here.
        H5Eclear2(H5E_DEFAULT);
        return 0;
    }
}

}  // namespace

// Creates the dataset at its full size but writes no samples. Callers supply native floats for
// either storage, and HDF5 converts them to the stored type on writing.
h5::dataset create_float_matrix(hid_t loc, const char* name, std::uint64_t rows, std::uint64_t cols,
                                float_storage storage) {
    if (storage == float_storage::float32)
        return h5::create_row_chunked(loc, name, H5T_NATIVE_FLOAT, rows, cols, 4 * cols);
    // As many rows per chunk as float32 would take: a file's chunk grid, and
    // so the order a loader reads it in, does not depend on the element type.
    const h5::datatype half = h5::half_file_type();
    return h5::create_row_chunked(loc, name, half.get(), rows, cols, 4 * cols);
}

// Writes what follows the matrix X, for write_h5samd and the converter alike, so both produce the
// same layout. The names and types used here are the ones read_bookkeeping looks for; a change to
// one side needs the same change on the other.
void write_dataset_tail(hid_t file_id, const std::vector<std::int8_t>& label_values,
                        const std::vector<std::string>& label_names,
                        const std::vector<std::pair<std::int32_t, std::int32_t>>& cube_shapes,
                        const std::vector<double>& resolutions,
                        const std::vector<std::int32_t>& scanlens, bool unsupervised) {
    h5::write_vector_dataset(file_id, "labels", H5T_NATIVE_INT8, label_values.data(),
                             label_values.size());
    h5::write_string_dataset(file_id, "label_names", label_names);
    // The pairs are laid out row by row for an (n, 2) dataset: shapes (2, 3) and (4, 5) become 2,
    // 3, 4, 5 with dimensions {2, 2}.
    std::vector<std::int32_t> flat;
    flat.reserve(2 * cube_shapes.size());
    for (const auto& [nl, nc] : cube_shapes) {
        flat.push_back(nl);
        flat.push_back(nc);
    }
    const hsize_t shape_dims[2] = {cube_shapes.size(), 2};
    h5::write_contiguous(file_id, "cube_shapes", H5T_NATIVE_INT32, 2, shape_dims, flat.data());
    const hsize_t n_res[1] = {resolutions.size()};
    h5::write_contiguous(file_id, "cube_resolutions", H5T_NATIVE_DOUBLE, 1, n_res, resolutions.data());
    const hsize_t n_len[1] = {scanlens.size()};
    h5::write_contiguous(file_id, "scanlens", H5T_NATIVE_INT32, 1, n_len, scanlens.data());
    // Stored as a scalar, hence rank 0 and no dimensions. Reading takes any nonzero value as true.
    const std::uint8_t flag = unsupervised ? 1 : 0;
    h5::write_contiguous(file_id, "unsupervised", H5T_NATIVE_UINT8, 0, nullptr, &flag);
}

// Called before the output is created, so a mismatch costs no work. write_dataset_physics relies
// on it, as it makes no check of its own.
void require_physics_of(const dataset_physics& physics, std::size_t n_cubes) {
    if (physics.sample_rates_mhz.size() != n_cubes || physics.tzeros_ns.size() != n_cubes ||
        physics.headers.size() != n_cubes)
        throw std::invalid_argument("physics: " + std::to_string(physics.sample_rates_mhz.size()) +
                                    " sample rates, " + std::to_string(physics.tzeros_ns.size()) +
                                    " time origins and " + std::to_string(physics.headers.size()) +
                                    " headers for " + std::to_string(n_cubes) +
                                    " cubes; one of each per cube");
}

void write_dataset_physics(hid_t file_id, const dataset_physics& physics) {
    // One extent serves both arrays of doubles, so tzeros_ns must be as long as sample_rates_mhz;
    // with a shorter one the second write would read past its end. require_physics_of establishes
    // this.
    const hsize_t dims[1] = {physics.sample_rates_mhz.size()};
    h5::write_contiguous(file_id, "cube_sample_rates_mhz", H5T_NATIVE_DOUBLE, 1, dims,
                         physics.sample_rates_mhz.data());
    h5::write_contiguous(file_id, "cube_tzeros_ns", H5T_NATIVE_DOUBLE, 1, dims,
                         physics.tzeros_ns.data());
    h5::write_string_dataset(file_id, "cube_headers", physics.headers);
}

std::optional<dataset_physics> read_dataset_physics(hid_t id) {
    const auto doubles = [](hid_t d) { return h5::read_all_elements<double>(d, H5T_NATIVE_DOUBLE); };
    auto rates = h5::read_if_present(id, "cube_sample_rates_mhz", doubles);
    auto tzeros = h5::read_if_present(id, "cube_tzeros_ns", doubles);
    auto headers = h5::read_if_present(id, "cube_headers", h5::read_string_dataset);
    // Physics counts as present when the three datasets are there together; a file with one or two
    // of them is read like a file without any.
    if (!rates || !tzeros || !headers) return std::nullopt;
    return dataset_physics{std::move(*rates), std::move(*tzeros), std::move(*headers)};
}

// Arguments are checked first, then X, the tail, the optional Z and V and the optional physics go
// into the file, and commit comes last. An exception on the way ends in rethrow_error, with the
// path added.
void write_h5samd(const std::string& path, const sam_dataset& ds, progress p,
                  const dataset_physics* physics) {
    require_h5samd(path);
    if (ds.labels) ds.require_labels();  // one label per row, before anything is written
    if (physics) require_physics_of(*physics, ds.cube_shapes.size());
    h5::safe_output out(path);
    try {
        h5::library_start();
        // The total covers the three matrices, whose writes report to `p`; labels, shapes and
        // other small datasets are not counted.
        p.begin(matrix_bytes(ds.X) + matrix_bytes(ds.Z) + matrix_bytes(ds.V));
        h5::file f = out.create();
        write_float_matrix(f.get(), "X", *ds.X, p);
        // A dataset without labels is stored with -1 for every sample and an empty list of names,
        // so the `labels` dataset is written in either case.
        const std::vector<std::int8_t> unlabeled(static_cast<std::size_t>(ds.num_samples()), -1);
        write_dataset_tail(f.get(), ds.labels ? *ds.labels->labels : unlabeled,
                           ds.labels ? ds.labels->label_names : std::vector<std::string>{},
                           ds.cube_shapes, ds.cube_resolutions, ds.scanlens, ds.unsupervised);
        if (ds.Z) write_float_matrix(f.get(), "Z", *ds.Z, p);
        if (ds.V) write_float_matrix(f.get(), "V", *ds.V, p);
        if (physics) write_dataset_physics(f.get(), *physics);
        out.commit(f, &p);
    } catch (...) {
        out.rethrow_error("write_h5samd(" + path + ")");
    }
}

namespace {

// Reads the declared size without touching the samples, in a form that can be handed to
// read_if_present directly.
std::pair<std::uint64_t, std::uint64_t> extents_of(hid_t dataset_id) {
    const h5::matrix_extents e = h5::matrix_extents_of(dataset_id, matrix_not_2d);
    return {e.rows, e.cols};
}

// Everything after X but Z and V, in read_h5samd's order. `keep_stored`
// keeps the stored label values and names beside the labels built from them.
void read_bookkeeping(hid_t id, std::uint64_t x_rows, std::uint64_t x_cols, bool keep_stored,
                      h5samd_layout& out) {
    // Read first because it decides further down whether the stored labels are turned into
    // sam_labels. A file without the flag counts as supervised.
    out.unsupervised = h5::read_if_present(id, "unsupervised", [](hid_t d) {
                           return h5::read_first_element<std::uint8_t>(d, H5T_NATIVE_UINT8) != 0;
                       }).value_or(false);
    // The lambda fills `out` itself; its return value just gives read_if_present something to
    // wrap. The shapes must be known before the labels, whose error message counts the cubes, and
    // before the fallback for scan lengths.
    h5::read_if_present(id, "cube_shapes", [&](hid_t d) {
        const auto [n, width] = h5::matrix_extents_of(d, cube_shapes_not_2d);
        // Only (n, 2) holds shape pairs; anything wider or narrower is refused
        // rather than misread.
        if (width != 2) throw layout_error(cube_shapes_not_2_columns);
        const auto flat = h5::read_all_elements<std::int32_t>(d, H5T_NATIVE_INT32);
        // The width of 2 checked above guarantees 2 * n values, so both indices stay in range for
        // each k below n.
        for (std::uint64_t k = 0; k < n; ++k) out.cube_shapes.emplace_back(flat[2 * k], flat[2 * k + 1]);
        return true;
    });
    std::vector<std::int8_t> values;
    std::vector<std::string> names;
    // More labels than rows of X are refused before they are allocated, in
    // the words of the dataset check (which reports fewer, and cubes that do
    // not hold the rows of X first).
    if (auto stored = h5::read_if_present(id, "labels", [&](hid_t d) {
            const std::uint64_t count = h5::element_count(d);
            // Without X (a file the dataset check refuses) the cap of metadata applies.
            if (x_rows == 0) return h5::read_all_elements<std::int8_t>(d, H5T_NATIVE_INT8);
            // With 12 rows in X and 15 labels, a single cube of (3, 4) holds 12 A-scans and the
            // labels are blamed. A cube of (2, 4) holds 8, so the cubes are reported instead.
            if (count > x_rows) {
                std::int64_t held = 0;
                // Widened before multiplying: a cube of 70000 by 70000 has 4.9 billion A-scans,
                // beyond the range of int32.
                for (const auto& [a, b] : out.cube_shapes) held += std::int64_t{a} * b;
                const std::string what = held != static_cast<std::int64_t>(x_rows)
                                             ? "its cubes hold " + std::to_string(held) +
                                                   " A-scans but 'X' has " + std::to_string(x_rows) +
                                                   " rows"
                                             : "it has " + std::to_string(count) + " labels for " +
                                                   std::to_string(x_rows) + " rows of 'X'";
                throw layout_error(what, what);
            }
            return h5::read_all_elements<std::int8_t>(d, H5T_NATIVE_INT8, x_rows);
        })) {
        values = std::move(*stored);
        names = h5::read_if_present(id, "label_names", h5::read_string_dataset).value_or(names);
    }
    // Has to copy before the block below moves `values` and `names` away. The copies are kept even
    // for an unsupervised file, whose `labels` member is left unset.
    if (keep_stored) {
        out.label_values = values;
        out.label_names = names;
    }
    if (!out.unsupervised && !values.empty())
        out.labels = sam_labels(std::move(values), std::move(names));
    out.cube_resolutions = h5::read_if_present(id, "cube_resolutions", [](hid_t d) {
                               return h5::read_all_elements<double>(d, H5T_NATIVE_DOUBLE);
                           }).value_or(std::vector<double>{});
    // Files of an older writer have no scan lengths: every cube has the padded length.
    out.scanlens = h5::read_if_present(
                       id, "scanlens",
                       [](hid_t d) { return h5::read_all_elements<std::int32_t>(d, H5T_NATIVE_INT32); })
                       .value_or(std::vector<std::int32_t>(out.cube_shapes.size(),
                                                           static_cast<std::int32_t>(x_cols)));
}

}  // namespace

// Describes a file without loading X, Z or V: just their extents are read, beside the full
// bookkeeping and physics. The stored labels are requested too, so a caller can see them as they
// are in the file.
h5samd_layout read_h5samd_layout(const std::string& path) {
    require_h5samd(path);
    h5samd_layout out;
    try {
        h5::library_start();
        const h5::read_only_file f = h5::open_read_only(path);
        const hid_t id = f.get();
        f.read_unchanged("read_h5samd(" + path + ")", [&] {
            // A file without X is not refused here; rows and cols keep their initial values, and
            // read_bookkeeping receives those.
            if (const auto x = h5::read_if_present(id, "X", extents_of))
                std::tie(out.rows, out.cols) = *x;
            read_bookkeeping(id, out.rows, out.cols, true, out);
            out.z_extents = h5::read_if_present(id, "Z", extents_of);
            out.v_extents = h5::read_if_present(id, "V", extents_of);
            out.physics = read_dataset_physics(id);
        });
        out.identity = f.identity;
    } catch (...) {
        h5::rethrow_hdf5_error("read_h5samd(" + path + ")");
    }
    return out;
}

// Loads the file in stages, cheap before costly: byte counts for progress, extents and
// bookkeeping, then X, then the row counts of Z and V, and finally those two matrices.
sam_dataset read_h5samd(const std::string& path, progress p) {
    require_h5samd(path);
    sam_dataset ds;
    try {
        h5::library_start();
        const h5::read_only_file f = h5::open_read_only(path);
        const hid_t id = f.get();
        f.read_unchanged("read_h5samd(" + path + ")", [&] {
            p.begin(stored_matrix_bytes(id, "X") + stored_matrix_bytes(id, "Z") +
                    stored_matrix_bytes(id, "V"));
            // Captures `p` by reference so that X, Z and V advance the same progress.
            const auto read_matrix = [&p](hid_t d) { return read_float_matrix(d, p); };
            // The bookkeeping first: X may not declare more rows than the
            // cubes it has hold, which is refused before X is allocated (in
            // the dataset check's words).
            const auto x_extents = h5::read_if_present(id, "X", extents_of);
            // The bookkeeping is collected here and moved into `ds` once X has been read.
            h5samd_layout parts;
            if (x_extents) {
                read_bookkeeping(id, x_extents->first, x_extents->second, false, parts);
                std::uint64_t held = 0;
                bool countable = true;
                for (const auto& [a, b] : parts.cube_shapes) {
                    // A negative side makes the sum meaningless and would turn into a huge number
                    // when cast, so the comparison below is skipped for such a file.
                    if (a < 0 || b < 0)
                        countable = false;
                    else
                        held += static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b);
                }
                // (The native readers take files without cubes as well.)
                if (countable && !parts.cube_shapes.empty() && x_extents->first > held) {
                    const std::string what = "its cubes hold " + std::to_string(held) +
                                             " A-scans but 'X' has " + std::to_string(x_extents->first) +
                                             " rows";
                    throw layout_error(what, what);
                }
            }
            if (auto x = h5::read_if_present(id, "X", read_matrix)) ds.X = std::move(*x);
            if (!x_extents) read_bookkeeping(id, ds.X->rows, ds.X->cols, false, parts);
            ds.unsupervised = parts.unsupervised;
            ds.labels = std::move(parts.labels);
            ds.cube_shapes = std::move(parts.cube_shapes);
            ds.cube_resolutions = std::move(parts.cube_resolutions);
            ds.scanlens = std::move(parts.scanlens);
            // Z and V hold one row per row of X: compared before they are read.
            for (const char* name : {"Z", "V"})
                if (const auto e = h5::read_if_present(id, name, extents_of);
                    e && e->first != ds.X->rows) {
                    const std::string what = std::string("'") + name + "' has " +
                                             std::to_string(e->first) + " rows for " +
                                             std::to_string(ds.X->rows) + " rows of 'X'";
                    throw layout_error(what, what);
                }
            // An absent matrix becomes a null pointer, the same state that makes write_h5samd
            // leave it out.
            ds.Z = h5::read_if_present(id, "Z", read_matrix).value_or(nullptr);
            ds.V = h5::read_if_present(id, "V", read_matrix).value_or(nullptr);
        });
    } catch (...) {
        h5::rethrow_hdf5_error("read_h5samd(" + path + ")");
    }
    // Neither the padding value nor a choice of training rows is among the datasets of the file,
    // so both are set afresh: padding 0, and training indices that cover the samples of the whole
    // dataset.
    ds.pad_value = 0.0f;
    ds.train_indices = iota_indices(ds.num_samples());
    return ds;
}

}  // namespace sonivex
