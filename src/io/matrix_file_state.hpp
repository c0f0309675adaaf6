// What an open matrix_file holds, for the readers built on it: the row reads
// of a deferred scan's .h5sam file (h5sam_source) go through the same file,
// dataset and row reader as _MatrixFile's, worded as that format's errors.
#pragma once

#include <hdf5.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "io/hdf5_util.hpp"
#include "io/read_only_file.hpp"
#include "io/row_reader.hpp"
#include "sonivex/io/matrix_file.hpp"
#include "sonivex/layout_error.hpp"

namespace sonivex {

struct matrix_file::state {
    h5::read_only_file file;  // declared first so that it is closed last
    h5::dataset dataset;
    std::optional<h5::row_reader> reader;  // made at opening, or by the first read that needs it
    std::string path, name;
    matrix_element element = matrix_element::float32;
    // Extents when the file was opened; chunk_rows once a reader was made.
    std::uint64_t rows = 0, cols = 0, chunk_rows = 0;
    mutable std::mutex lock;
    h5::row_reader::outside_lock_fn outside_lock;
    // The context of every read's errors ("read_rows(<path>)"), and what a
    // read of a closed file says.
    std::string read_context, closed_message;
};

namespace h5 {

// What HDF5 converts the stored values to.
inline hid_t memory_type(matrix_element e) {
    return e == matrix_element::int8 ? H5T_NATIVE_INT8 : H5T_NATIVE_FLOAT;
}

// The state's row reader, made on first use. Its extents are the dataset's
// now; the reads were sized by those at opening, so a change is refused
// ("Data mismatch with header.").
inline row_reader& reader_of(matrix_file::state& s) {
    if (!s.reader) {
        s.reader.emplace(s.dataset.get(), memory_type(s.element));
        if (s.reader->rows() != s.rows || s.reader->cols() != s.cols) {
            s.reader.reset();
            throw data_mismatch_error();
        }
        if (s.outside_lock) s.reader->set_outside_lock(s.outside_lock);
        s.chunk_rows = s.reader->chunk_rows();
    }
    return *s.reader;
}

// `read` on the open file, between the checks that it is unchanged, its HDF5
// failures reported under the state's read context (std::out_of_range and
// std::invalid_argument pass unchanged).
template <class Read>
auto guarded_read(matrix_file::state& s, Read&& read) {
    if (!s.file.handle) throw std::runtime_error(s.closed_message);
    try {
        library_start();
        return s.file.read_unchanged(s.read_context, read);
    } catch (...) {
        rethrow_hdf5_error(s.read_context);
    }
}

}  // namespace h5

}  // namespace sonivex
