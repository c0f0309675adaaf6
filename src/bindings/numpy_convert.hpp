// How arrays cross the boundary: read-only NumPy inputs viewed without a copy,
// owned results handed to NumPy through a capsule without a copy, and views
// into native objects that hold the storage they point at and their owner.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "sonivex/array.hpp"

namespace sonivex::bindings {

namespace nb = nanobind;

template <class T>
using input_matrix = nb::ndarray<const T, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
template <class T>
using input_vector = nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
template <class T>
using numpy_array = nb::ndarray<nb::numpy, T>;

// Runs a stateless kernel without the interpreter lock, as NumPy and SciPy
// run theirs, so that other Python threads (a threaded scheduler's workers)
// run meanwhile. The kernel may only read views of the call's input arrays,
// which the call's arguments keep alive and which it never writes, and build
// its result as a new native buffer; no Python object is touched until the
// lock is back (also when the kernel throws).
template <class Kernel>
auto without_gil(Kernel&& kernel) {
    nb::gil_scoped_release unlocked;
    return kernel();
}

// The rows of a read-only 2-D input (valid for the call).
template <class T>
matrix_view<T> view_of(const input_matrix<T>& a) {
    return {a.shape(0), a.shape(1), a.data()};
}

// Moves a native buffer into a capsule-owned holder and returns a NumPy array
// over it; the capsule frees the buffer when the last array referring to it dies.
template <class T, std::size_t N, class Alloc>
numpy_array<T> owned_array(std::vector<T, Alloc>&& buffer, const std::array<std::size_t, N>& shape) {
    using holder_t = std::vector<T, Alloc>;
    auto* holder = new holder_t(std::move(buffer));
    // An empty vector has no storage; give it some so even an empty result is a
    // capsule-backed array like every other one.
    if (holder->capacity() == 0) holder->reserve(1);
    nb::capsule owner(holder, [](void* p) noexcept { delete static_cast<holder_t*>(p); });
    return numpy_array<T>(holder->data(), N, shape.data(), owner);
}

template <class T>
numpy_array<T> owned_vector(std::vector<T>&& buffer) {
    const std::size_t n = buffer.size();
    return owned_array(std::move(buffer), std::array<std::size_t, 1>{n});
}

template <class T>
numpy_array<T> owned_matrix(matrix<T>&& m) {
    const std::array<std::size_t, 2> shape{static_cast<std::size_t>(m.rows),
                                           static_cast<std::size_t>(m.cols)};
    return owned_array(std::move(m.data), shape);
}

template <class T>
numpy_array<T> owned_cube(array3d<T>&& a) {
    const std::array<std::size_t, 3> shape{
        static_cast<std::size_t>(a.d0), static_cast<std::size_t>(a.d1), static_cast<std::size_t>(a.d2)};
    return owned_array(std::move(a.data), shape);
}

// A writable zero-copy view over memory inside shared storage (a scan's
// matrix, a label vector, a dataset matrix). The array's owner holds both that
// storage and the Python object `owner`: when the object later swaps in new
// storage, the view stays valid and keeps reading the old values. The array
// has its owner, so it is returned with the automatic policy, never
// reference_internal.
template <class T, std::size_t N>
numpy_array<T> shared_view(nb::handle owner, std::shared_ptr<const void> storage, T* data,
                           const std::array<std::size_t, N>& shape) {
    using keep_alive = std::pair<std::shared_ptr<const void>, nb::object>;
    auto keep = std::make_unique<keep_alive>(std::move(storage), nb::borrow(owner));
    nb::capsule capsule(keep.get(), [](void* p) noexcept { delete static_cast<keep_alive*>(p); });
    keep.release();
    return numpy_array<T>(data, N, shape.data(), capsule);
}

}  // namespace sonivex::bindings
