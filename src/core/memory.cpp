// Memory advice for the matrices' element buffers.
#include <sys/mman.h>

#include <cstdint>
#include <mutex>
#include <new>

#include "sonivex/array.hpp"

namespace sonivex {

namespace {

// The freed buffers kept: a few, at most kept_bytes in all (a pipeline's
// results of one size, freed as the next ones are made).
constexpr std::size_t kept_slots = 4;
constexpr std::size_t kept_bytes = std::size_t{64} << 20;
struct kept_buffer {
    void* p = nullptr;
    std::size_t bytes = 0;
};
// Only ever try-locked: a thread that finds it taken (or a forked child that
// inherited it taken) goes to the allocator as if nothing were kept.
std::mutex kept_lock;
kept_buffer kept[kept_slots];
std::size_t kept_total = 0;
// Result buffers handed out and not yet freed, the oldest overwritten first
// (a result that lives long is simply not kept when it is finally freed).
constexpr std::size_t result_slots = 16;
const void* results[result_slots] = {};
std::size_t next_result = 0;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool keeping = true;
#else
constexpr bool keeping = true;
#endif

}  // namespace

void mark_result_buffer(const void* p, std::size_t bytes) noexcept {
    // Smaller buffers are never kept (matrix_allocator's huge_bytes).
    if (!keeping || !p || bytes < matrix_allocator<unsigned char>::huge_bytes) return;
    const std::unique_lock<std::mutex> held(kept_lock, std::try_to_lock);
    if (!held.owns_lock()) return;
    results[next_result] = p;
    next_result = (next_result + 1) % result_slots;
}

void* reuse_freed_buffer(std::size_t bytes) noexcept {
    if (!keeping) return nullptr;
    kept_buffer released[kept_slots];
    {
        const std::unique_lock<std::mutex> held(kept_lock, std::try_to_lock);
        if (!held.owns_lock()) return nullptr;
        for (kept_buffer& k : kept)
            if (k.p && k.bytes == bytes) {
                void* p = k.p;
                kept_total -= k.bytes;
                k = {};
                return p;
            }
        for (std::size_t i = 0; i < kept_slots; ++i) {
            released[i] = kept[i];
            kept[i] = {};
        }
        kept_total = 0;
    }
    for (const kept_buffer& k : released)
        if (k.p) ::operator delete(k.p, k.bytes);
    return nullptr;
}

bool keep_freed_buffer(void* p, std::size_t bytes) noexcept {
    if (!keeping || bytes > kept_bytes) return false;
    const std::unique_lock<std::mutex> held(kept_lock, std::try_to_lock);
    if (!held.owns_lock()) return false;
    const void** result = nullptr;
    for (const void*& r : results)
        if (r == p) result = &r;
    if (!result) return false;
    *result = nullptr;
    if (kept_total + bytes > kept_bytes) return false;
    for (kept_buffer& k : kept)
        if (!k.p) {
            k = {p, bytes};
            kept_total += bytes;
            return true;
        }
    return false;
}

// Rounds the start up and the end down to 2 MiB, so the advice covers only whole huge pages inside
// the buffer. Its result is ignored because memory works without it.
void advise_huge_pages(void* p, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t huge = std::uintptr_t{1} << 21;
    if (bytes < 2 * huge) return;
    const auto begin = (reinterpret_cast<std::uintptr_t>(p) + huge - 1) & ~(huge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(huge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

}  // namespace sonivex
