// Which build of the row kernels runs: the best one the CPU supports, unless
// the SONIVEX_SIMD environment variable (read once, at the first kernel call)
// or set_path names another.
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>

#include "row_kernels.hpp"

namespace sonivex::simd {

namespace baseline {
extern const kernel_table table;
}
#ifdef SONIVEX_SIMD_AVX2
namespace avx2 {
extern const kernel_table table;
}
#endif
#ifdef SONIVEX_SIMD_NEON
namespace neon {
extern const kernel_table table;
}
#endif

namespace {

// Every target this build has, from the most basic to the widest.
std::vector<const kernel_table*> runnable_tables() {
    std::vector<const kernel_table*> out{&baseline::table};
#ifdef SONIVEX_SIMD_AVX2
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) out.push_back(&avx2::table);
#endif
#ifdef SONIVEX_SIMD_NEON
    out.push_back(&neon::table);  // part of every AArch64 CPU
#endif
    return out;
}

const kernel_table* find(std::string_view name) {
    for (const kernel_table* t : runnable_tables())
        if (name == t->name) return t;
    std::string names;
    for (const std::string& n : available_paths()) names += (names.empty() ? "" : ", ") + n;
    throw std::invalid_argument("SIMD path '" + std::string(name) +
                                "' is not available on this build and CPU (available: " + names + ")");
}

std::atomic<const kernel_table*> current{nullptr};
std::once_flag initialised;

void initialise() {
    const char* env = std::getenv("SONIVEX_SIMD");
    const std::string_view wanted = env ? env : "";
    const kernel_table* chosen =
        wanted.empty() || wanted == "auto" ? runnable_tables().back() : find(wanted);
    const kernel_table* expected = nullptr;
    current.compare_exchange_strong(expected, chosen);  // set_path may have come first
}

}  // namespace

const kernel_table& active() {
    const kernel_table* t = current.load(std::memory_order_acquire);
    if (t) return *t;
    std::call_once(initialised, initialise);
    return *current.load(std::memory_order_acquire);
}

std::vector<std::string> available_paths() {
    std::vector<std::string> names;
    for (const kernel_table* t : runnable_tables()) names.emplace_back(t->name);
    return names;
}

void set_path(std::string_view name) {
    const kernel_table* t = name == "auto" ? runnable_tables().back() : find(name);
    current.store(t, std::memory_order_release);
}

}  // namespace sonivex::simd
