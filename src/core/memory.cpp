// Memory advice for the matrices' element buffers.
#include <sys/mman.h>

#include <cstdint>

#include "sonivex/array.hpp"

namespace sonivex {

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
