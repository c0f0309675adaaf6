// The one row-parallel loop every per-row kernel uses.
#pragma once

#include <cstddef>
#include <exception>
#include <omp.h>

namespace sonivex {

// False in a process forked from one that had already started worker threads:
// the OpenMP runtime cannot run a team there (its pool's threads did not
// survive the fork and waiting for them never ends), so work runs on the
// calling thread instead. Also marks the team as started when it returns true.
bool may_start_team() noexcept;

// Thresholds: a region is opened only when the item count exceeds them.
inline constexpr std::size_t rows_threshold = 8;
inline constexpr std::size_t savgol_threshold = 4;
inline constexpr std::size_t batch_threshold = 4;

// Runs body(begin, end) over a static split of [0, n): thread t < n % T takes
// n / T + 1 consecutive items, the others n / T. The region runs with the
// OpenMP default thread count only when n > threshold, otherwise on the
// calling thread. All validation must happen before the call; an exception
// thrown by `body` (in practice an allocation failure) is caught inside the
// region and rethrown on the calling thread after it. Results never depend on
// the thread count because each item is computed independently.
template <class Body>
void parallel_row_blocks(std::size_t n, std::size_t threshold, Body&& body) {
    if (n == 0) return;
    if (n <= threshold || !may_start_team()) {
        body(std::size_t{0}, n);
        return;
    }
    std::exception_ptr failure;
#pragma omp parallel
    {
        const std::size_t threads = static_cast<std::size_t>(omp_get_num_threads());
        const std::size_t t = static_cast<std::size_t>(omp_get_thread_num());
        const std::size_t q = n / threads, r = n % threads;
        const std::size_t begin = t < r ? t * (q + 1) : t * q + r;
        const std::size_t end = begin + (t < r ? q + 1 : q);
        if (begin < end) {
            try {
                body(begin, end);
            } catch (...) {
#pragma omp critical(sonivex_parallel_failure)
                if (!failure) failure = std::current_exception();
            }
        }
    }
    if (failure) std::rethrow_exception(failure);
}

// Per-item form: body(i) for every i in [0, n).
template <class Body>
void parallel_rows(std::size_t n, std::size_t threshold, Body&& body) {
    parallel_row_blocks(n, threshold, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) body(i);
    });
}

}  // namespace sonivex
