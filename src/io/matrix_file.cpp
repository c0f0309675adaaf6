// Row access to one matrix of a file.
#include "sonivex/io/matrix_file.hpp"

#include <stdexcept>

#include "io/file_names.hpp"
#include "io/matrix_file_state.hpp"

namespace sonivex {

// Opens file, dataset and row reader at once, so an unreadable matrix fails here rather than at
// the first read. The extents are copied into the state, which is why they can still be asked for
// after close().
matrix_file::matrix_file(const std::string& path, const std::string& name, matrix_element element)
    : s_(std::make_unique<state>()) {
    // Checked outside the try block, so these errors are not reworded as a failed opening.
    h5::require_c_path(path);
    h5::require_c_path(name, "name");
    s_->path = path;
    s_->name = name;
    s_->element = element;
    s_->read_context = "read_rows(" + path + ")";
    s_->closed_message = s_->read_context + ": the file is closed";
    try {
        h5::library_start();
        s_->file = h5::open_read_only(path);
        s_->dataset = h5::open_dataset(s_->file.get(), name.c_str());
        s_->reader.emplace(s_->dataset.get(), h5::memory_type(element));
        s_->rows = s_->reader->rows();
        s_->cols = s_->reader->cols();
        s_->chunk_rows = s_->reader->chunk_rows();
    } catch (...) {
        s_->reader.reset();
        s_->dataset.reset();
        s_->file.handle.reset();
        h5::rethrow_hdf5_error("open_matrix(" + path + ")");
    }
}

// Takes over a state prepared elsewhere. Its reader may still be empty; reader_of() then makes it
// on the first read.
matrix_file::matrix_file(std::unique_ptr<state> s) : s_(std::move(s)) {}
matrix_file::~matrix_file() { close(); }
matrix_file::matrix_file(matrix_file&&) noexcept = default;
// The source is left without a state: is_open() returns false for it and close() does nothing, but
// the accessors need one.
matrix_file& matrix_file::operator=(matrix_file&& o) noexcept {
    if (this != &o) {
        close();
        s_ = std::move(o.s_);
    }
    return *this;
}

const std::string& matrix_file::path() const noexcept { return s_->path; }
const std::string& matrix_file::name() const noexcept { return s_->name; }
matrix_element matrix_file::element() const noexcept { return s_->element; }
std::size_t matrix_file::element_size() const noexcept {
    return s_->element == matrix_element::int8 ? 1 : 4;
}
std::uint64_t matrix_file::rows() const noexcept { return s_->rows; }
std::uint64_t matrix_file::cols() const noexcept { return s_->cols; }
std::uint64_t matrix_file::chunk_rows() const noexcept { return s_->chunk_rows; }
const file_identity& matrix_file::identity() const noexcept { return s_->file.identity; }
bool matrix_file::is_open() const noexcept { return s_ && s_->file.handle; }

// Kept in the state as well, because a reader made later by reader_of() picks it up from there.
void matrix_file::set_outside_lock(std::function<void(const std::function<void()>&)> run) {
    s_->outside_lock = std::move(run);
    if (s_->reader) s_->reader->set_outside_lock(s_->outside_lock);
}

std::mutex& matrix_file::lock() const noexcept { return s_->lock; }

// Releases the reader before its dataset and the dataset before its file. The state itself stays,
// so a second call is harmless.
void matrix_file::close() noexcept {
    if (!s_) return;
    s_->reader.reset();
    s_->dataset.reset();
    s_->file.handle.reset();
}

namespace {

template <class Read>
void read_through(matrix_file::state* s, Read&& read) {
    // A moved-from object has no closed_message to report; guarded_read() handles a closed one.
    if (!s) throw std::runtime_error("read_rows(): the file is closed");
    // reader_of() runs inside the guard, so making the reader is also covered by the
    // unchanged-file checks.
    h5::guarded_read(*s, [&] { read(h5::reader_of(*s)); });
}

}  // namespace

void matrix_file::read_range(std::uint64_t first, std::uint64_t count, void* out) {
    read_through(s_.get(), [&](h5::row_reader& r) { r.read_range(first, count, out); });
}

void matrix_file::read_rows(std::span<const std::uint64_t> rows, void* out) {
    read_through(s_.get(), [&](h5::row_reader& r) { r.read_rows(rows, out); });
}

matrix_file::state& matrix_file::internal_state() noexcept { return *s_; }

}  // namespace sonivex
