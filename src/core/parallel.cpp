// Fork safety of the row-parallel loop.
#include "sonivex/parallel.hpp"

#include <pthread.h>

#include <atomic>

namespace sonivex {

namespace {

std::atomic<bool> team_started{false};
std::atomic<bool> serial_after_fork{false};

void after_fork_in_child() noexcept {
    if (team_started.load(std::memory_order_relaxed)) serial_after_fork.store(true, std::memory_order_relaxed);
}

// Registered when the module is loaded, before any thread can exist.
[[maybe_unused]] const bool fork_handler_registered = [] {
    return pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;
}();

}  // namespace

bool may_start_team() noexcept {
    if (serial_after_fork.load(std::memory_order_relaxed)) return false;
    team_started.store(true, std::memory_order_relaxed);
    return true;
}

}  // namespace sonivex
