// The one row-parallel loop every per-row kernel, chunk reader and writer uses,
// and the thread count it runs with.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>

namespace sonivex {

// Thresholds: work is spread over threads only when the item count exceeds them.
inline constexpr std::size_t rows_threshold = 8;
inline constexpr std::size_t savgol_threshold = 4;
inline constexpr std::size_t batch_threshold = 4;

// Largest thread count set_thread_count accepts.
inline constexpr std::size_t max_thread_count = 1024;

// Threads a row-parallel call runs on (the calling thread included): the
// value given to set_thread_count, else the first value of OMP_NUM_THREADS
// (a positive integer, read once), else the number of CPUs this process may
// run on. In a process forked from one that had started worker threads it is
// 1 until set_thread_count is called there.
std::size_t thread_count() noexcept;

// Sets the thread count of every later call (1 to max_thread_count), or with
// 0 goes back to the default above. The pool has the new count's workers when
// it returns (those beyond it ended, missing ones started; the first parallel
// call starts them when nothing set a count before it). std::invalid_argument
// for a count above the maximum.
void set_thread_count(std::size_t n);

// The value set_thread_count was last given (0: the default is in use).
std::size_t thread_count_setting() noexcept;

// Worker threads alive in this process (the calling threads not counted).
std::size_t worker_threads_alive() noexcept;

namespace detail {
using block_function = void (*)(void* context, std::size_t begin, std::size_t end);
struct job;
void run_row_blocks(std::size_t n, std::size_t threshold, block_function f, void* context);
// Posts the blocks to the workers (nullptr: they run at the join, on the
// calling thread); join_row_blocks then takes the blocks left, waits and
// rethrows the first failure.
job* start_row_blocks(std::size_t n, std::size_t threshold, block_function f, void* context);
void join_row_blocks(job* started, std::size_t n, block_function f, void* context);

template <class Body>
void call_block(void* context, std::size_t begin, std::size_t end) {
    (*static_cast<Body*>(context))(begin, end);
}
}  // namespace detail

// Runs body(begin, end) over consecutive blocks that together cover [0, n)
// exactly once. With more than `threshold` items and more than one thread the
// blocks (a few per thread, each of at least `threshold` items where n
// allows) are taken by the calling thread, which starts at once, and by
// whichever pool workers are free; a worker that wakes late finds the work
// taken and sleeps again, and calls made from several threads at once share
// the same workers. Otherwise, and inside another such call, body(0, n) runs
// on the calling thread. Results never depend on the split because each item
// is computed independently. All validation must happen before the call; an
// exception thrown by `body` (in practice an allocation failure) stops the
// blocks not yet started and is rethrown on the calling thread once the
// running ones are done.
template <class Body>
void parallel_row_blocks(std::size_t n, std::size_t threshold, Body&& body) {
    if (n == 0) return;
    if (n <= threshold) {
        body(std::size_t{0}, n);
        return;
    }
    using body_type = std::remove_reference_t<Body>;
    detail::run_row_blocks(n, threshold, &detail::call_block<body_type>,
                           const_cast<void*>(static_cast<const void*>(std::addressof(body))));
}

// parallel_row_blocks in two steps, so that the calling thread can do other
// work (HDF5 reads of the next step, say) while the workers start on the
// blocks: they are posted when the object is made and the calling thread
// joins them in join(), taking the blocks still left. `body` must outlive
// the object. The destructor joins when join() was not called (a failure in
// the work between), dropping any exception of the blocks.
template <class Body>
class background_row_blocks {
public:
    background_row_blocks(std::size_t n, std::size_t threshold, Body& body)
        : n_(n),
          body_(body),
          job_(detail::start_row_blocks(n, threshold, &detail::call_block<Body>, context())) {}
    background_row_blocks(const background_row_blocks&) = delete;
    background_row_blocks& operator=(const background_row_blocks&) = delete;
    ~background_row_blocks() {
        if (joined_) return;
        try {
            join();
        } catch (...) {
        }
    }
    void join() {
        joined_ = true;
        detail::join_row_blocks(job_, n_, &detail::call_block<Body>, context());
    }

private:
    void* context() const { return const_cast<void*>(static_cast<const void*>(std::addressof(body_))); }
    std::size_t n_;
    Body& body_;
    detail::job* job_;
    bool joined_ = false;
};

// Per-item form: body(i) for every i in [0, n).
template <class Body>
void parallel_rows(std::size_t n, std::size_t threshold, Body&& body) {
    parallel_row_blocks(n, threshold, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) body(i);
    });
}

}  // namespace sonivex
