// Dense row-major signal matrices: one signal (A-scan) per row.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace sonivex {

// rows * cols with a full-width overflow check (throws std::overflow_error with `message`).
inline std::size_t checked_product(std::uint64_t a, std::uint64_t b, const char* message) {
    unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    if (p > static_cast<unsigned __int128>(SIZE_MAX)) throw std::overflow_error(message);
    return static_cast<std::size_t>(p);
}

inline constexpr const char* array2d_overflow_message = "array2d: rows*cols overflows size_t";
inline constexpr const char* array3d_overflow_message = "array3d overflow";

// A matrix that either owns its elements (`data`) or views memory it does not own
// (`external`, a NumPy buffer that outlives the call).
template <class T>
struct array2d {
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
    std::vector<T> data;
    const T* external = nullptr;

    array2d() = default;

    // Owning, zero-filled.
    array2d(std::uint64_t r, std::uint64_t c) : rows(r), cols(c) {
        if (r == 0) return;
        data.resize(checked_product(r, c, array2d_overflow_message));
    }

    // Owning, every element `fill`.
    array2d(std::uint64_t r, std::uint64_t c, T fill) : rows(r), cols(c) {
        if (r == 0) return;
        data.assign(checked_product(r, c, array2d_overflow_message), fill);
    }

    static array2d view(const T* ptr, std::uint64_t r, std::uint64_t c) {
        array2d a;
        a.rows = r;
        a.cols = c;
        a.external = ptr;
        return a;
    }

    array2d(const array2d&) = default;
    array2d& operator=(const array2d&) = default;
    array2d(array2d&& o) noexcept
        : rows(std::exchange(o.rows, 0)), cols(std::exchange(o.cols, 0)),
          data(std::move(o.data)), external(std::exchange(o.external, nullptr)) {}
    array2d& operator=(array2d&& o) noexcept {
        rows = std::exchange(o.rows, 0);
        cols = std::exchange(o.cols, 0);
        data = std::move(o.data);
        external = std::exchange(o.external, nullptr);
        return *this;
    }

    std::size_t size() const { return static_cast<std::size_t>(rows * cols); }
    const T* base() const { return data.empty() ? external : data.data(); }
    T* mutable_base() { return data.data(); }
    const T* row(std::uint64_t r) const { return base() + r * cols; }
    T* row(std::uint64_t r) { return data.data() + r * cols; }
};

// Owning row-major 3-D array (d0 slowest).
template <class T>
struct array3d {
    std::uint64_t d0 = 0, d1 = 0, d2 = 0;
    std::vector<T> data;

    array3d() = default;
    array3d(std::uint64_t a, std::uint64_t b, std::uint64_t c) : d0(a), d1(b), d2(c) {
        std::size_t ab = checked_product(a, b, array3d_overflow_message);
        data.resize(checked_product(ab, c, array3d_overflow_message));
    }
    T* at(std::uint64_t i, std::uint64_t j) { return data.data() + (i * d1 + j) * d2; }
};

using cfloat = std::complex<float>;

// Rejects matrices whose rows hold no samples.
inline void require_nonempty_rows(std::uint64_t cols) {
    if (cols == 0) throw std::invalid_argument("preprocessing: empty signal rows");
}

}  // namespace sonivex
