// Preloaded ahead of the AddressSanitizer runtime by `./run fuzz`: operator new
// fails with std::bad_alloc above a size limit (SONIVEX_FUZZ_ALLOC_LIMIT_MB:
// 1024 when unset, `./run fuzz` sets 256), as on a machine with that much
// memory. ASan's own operator new aborts the process on every failed request
// instead of throwing, which would turn each fuzzed file that declares huge
// extents (documented to raise MemoryError) into a false crash, and would let
// such files exhaust the machine's memory. Memory still comes from ASan's
// malloc, so every other check stays in force.
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::size_t limit_bytes() {
    static const std::size_t limit = [] {
        const char* s = std::getenv("SONIVEX_FUZZ_ALLOC_LIMIT_MB");
        const unsigned long long mb = s ? std::strtoull(s, nullptr, 10) : 1024;
        return static_cast<std::size_t>(mb) << 20;
    }();
    return limit;
}

void* allocate(std::size_t n, std::size_t align) {
    if (n > limit_bytes()) throw std::bad_alloc();
    if (n == 0) n = 1;
    void* p = nullptr;
    if (align <= alignof(std::max_align_t))
        p = std::malloc(n);
    else if (posix_memalign(&p, align, n) != 0)
        p = nullptr;
    if (!p) throw std::bad_alloc();
    return p;
}

void* allocate_nothrow(std::size_t n, std::size_t align) noexcept {
    try {
        return allocate(n, align);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n, 0); }
void* operator new[](std::size_t n) { return allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) {
    return allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
    return allocate(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate_nothrow(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate_nothrow(n, 0); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate_nothrow(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate_nothrow(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
