// Dense row-major signal matrices: one signal (A-scan) per row.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace sonivex {

// Asks the kernel to back [p, p + bytes) with transparent huge pages. A large
// buffer is then faulted in 2 MiB at a time instead of 4 KiB, which otherwise
// dominates the cost of filling a fresh matrix (a kernel that streams through
// memory spends more time in page faults than in arithmetic). Advisory only:
// nothing changes where huge pages are unavailable.
void advise_huge_pages(void* p, std::size_t bytes) noexcept;

// Reuse of the result buffers of row kernels. Fresh memory costs a page
// fault per page on first touch, and when many threads fill a fresh result at
// once they wait for each other in the kernel (and on a virtual machine in the
// host's): for a kernel that streams through memory that costs more than the
// work itself, and glibc returns a large buffer to the system when it is
// freed unless its heap happens to hold it. So a kernel marks its result
// buffer (mark_result_buffer), and once such a buffer is freed it is kept,
// pages and all, for the next request of exactly its size
// (reuse_freed_buffer; nullptr when there is none, and buffers of other sizes
// are then released: kept memory never adds to a working set that changed).
// keep_freed_buffer takes a buffer of ::operator new(bytes) (false: free it as
// usual). Other buffers (blocks of a file, say) are never kept. All three are
// no-ops under AddressSanitizer, which must see every buffer freed.
void mark_result_buffer(const void* p, std::size_t bytes) noexcept;
void* reuse_freed_buffer(std::size_t bytes) noexcept;
bool keep_freed_buffer(void* p, std::size_t bytes) noexcept;

// Allocator of the matrices' element buffers. Large buffers are advised as huge
// page candidates before anything touches them, and a resize without a value
// leaves trivial elements uninitialised: a kernel that writes every element of
// its result would otherwise pay a full extra pass over memory for zeros it
// overwrites. Constructors that promise zeros fill explicitly.
template <class T>
struct matrix_allocator {
    using value_type = T;

    matrix_allocator() noexcept = default;
    template <class U>
    matrix_allocator(const matrix_allocator<U>&) noexcept {}

    // Buffers of at least this many bytes are advised. They come from malloc like
    // any other (no over-alignment): glibc then serves a repeated request of the
    // same size from memory it already has, as it does for NumPy's arrays, instead
    // of mapping (and the kernel clearing) fresh pages on every call.
    static constexpr std::size_t huge_bytes = std::size_t{4} << 20;
    // Buffers of plain ::operator new(bytes) (no extended alignment) are kept
    // for reuse across element types of the same size in bytes.
    static constexpr bool reusable = alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__;

    T* allocate(std::size_t n) {
        if constexpr (reusable) {
            if (n >= huge_bytes / sizeof(T) && n <= SIZE_MAX / sizeof(T))
                if (void* kept = reuse_freed_buffer(n * sizeof(T))) return static_cast<T*>(kept);
        }
        T* p = std::allocator<T>{}.allocate(n);
        if (n * sizeof(T) >= huge_bytes) advise_huge_pages(p, n * sizeof(T));
        return p;
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if constexpr (reusable) {
            if (n * sizeof(T) >= huge_bytes && keep_freed_buffer(p, n * sizeof(T))) return;
        }
        std::allocator<T>{}.deallocate(p, n);
    }

    // Value-initialisation (resize(n), vector(n)) leaves the storage as it is for
    // trivially copyable types (std::complex<float> included: objects of such
    // types begin their lifetime in the allocated storage implicitly) and
    // default-initialises anything else.
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        if constexpr (!(std::is_trivially_copyable_v<U> && std::is_trivially_destructible_v<U>))
            ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    template <class U>
    bool operator==(const matrix_allocator<U>&) const noexcept {
        return true;
    }
};

// Element storage of matrix / array3d.
template <class T>
using matrix_buffer = std::vector<T, matrix_allocator<T>>;

// rows * cols with a full-width overflow check (throws std::overflow_error with `message`).
inline std::size_t checked_product(std::uint64_t a, std::uint64_t b, const char* message) {
    unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    if (p > static_cast<unsigned __int128>(SIZE_MAX)) throw std::overflow_error(message);
    return static_cast<std::size_t>(p);
}

inline constexpr const char* matrix_overflow_message = "array2d: rows*cols overflows size_t";
inline constexpr const char* array3d_overflow_message = "array3d overflow";

// Read-only rows of a matrix owned elsewhere (a matrix below, or a NumPy
// buffer that outlives the call). Copying a view copies the reference only.
template <class T>
struct matrix_view {
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
    const T* elements = nullptr;

    std::size_t size() const { return static_cast<std::size_t>(rows * cols); }
    const T* base() const { return elements; }
    const T* row(std::uint64_t r) const { return elements + r * cols; }
};

// A matrix that owns its elements; copying it copies them.
template <class T>
struct matrix {
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
    matrix_buffer<T> data;

    matrix() = default;

    // Zero-filled.
    matrix(std::uint64_t r, std::uint64_t c) : matrix(r, c, T{}) {}

    // Every element `fill`.
    matrix(std::uint64_t r, std::uint64_t c, T fill) : rows(r), cols(c) {
        if (r == 0) return;
        data.assign(checked_product(r, c, matrix_overflow_message), fill);
    }

    // Elements left uninitialised: for results whose every element the
    // caller writes (rows written by the threads that compute them, which also
    // spreads the first-touch page faults over the threads).
    static matrix uninitialized(std::uint64_t r, std::uint64_t c) {
        matrix a;
        a.rows = r;
        a.cols = c;
        if (r > 0) a.data.resize(checked_product(r, c, matrix_overflow_message));
        return a;
    }

    // An element-wise copy of a view.
    static matrix copy_of(matrix_view<T> v) {
        matrix a = uninitialized(v.rows, v.cols);
        if (a.size() != 0) std::memcpy(a.data.data(), v.base(), a.size() * sizeof(T));
        return a;
    }

    matrix(const matrix&) = default;
    matrix& operator=(const matrix&) = default;
    matrix(matrix&& o) noexcept
        : rows(std::exchange(o.rows, 0)), cols(std::exchange(o.cols, 0)), data(std::move(o.data)) {}
    matrix& operator=(matrix&& o) noexcept {
        rows = std::exchange(o.rows, 0);
        cols = std::exchange(o.cols, 0);
        data = std::move(o.data);
        return *this;
    }

    operator matrix_view<T>() const { return {rows, cols, data.data()}; }

    std::size_t size() const { return static_cast<std::size_t>(rows * cols); }
    const T* base() const { return data.data(); }
    T* mutable_base() { return data.data(); }
    const T* row(std::uint64_t r) const { return data.data() + r * cols; }
    T* row(std::uint64_t r) { return data.data() + r * cols; }
};

// Owning row-major 3-D array (d0 slowest).
template <class T>
struct array3d {
    std::uint64_t d0 = 0, d1 = 0, d2 = 0;
    matrix_buffer<T> data;

    array3d() = default;
    // Zero-filled.
    array3d(std::uint64_t a, std::uint64_t b, std::uint64_t c) : d0(a), d1(b), d2(c) {
        data.assign(element_count(a, b, c), T{});
    }

    // Elements left uninitialised (see matrix::uninitialized).
    static array3d uninitialized(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
        array3d out;
        out.d0 = a;
        out.d1 = b;
        out.d2 = c;
        out.data.resize(element_count(a, b, c));
        return out;
    }
    T* at(std::uint64_t i, std::uint64_t j) { return data.data() + (i * d1 + j) * d2; }

private:
    static std::size_t element_count(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
        const std::size_t ab = checked_product(a, b, array3d_overflow_message);
        return checked_product(ab, c, array3d_overflow_message);
    }
};

using cfloat = std::complex<float>;

// Rejects matrices whose rows hold no samples.
inline void require_nonempty_rows(std::uint64_t cols) {
    if (cols == 0) throw std::invalid_argument("preprocessing: empty signal rows");
}

}  // namespace sonivex
