// The row-parallel runtime: a pool of worker threads shared by every call.
//
// A call splits its items into blocks and starts on them at once on the calling
// thread; workers take blocks too while any are left, so a worker that wakes late
// costs nothing but its help (an OpenMP team would make the caller wait for it at
// the region's end). At most thread_count() threads run blocks at a time, callers
// included, so calls from several threads share the workers instead of each
// bringing a team. A forked child abandons the pool, whose threads it does not
// have, and runs serially until told otherwise.
#include "sonivex/parallel.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// GCC 12's libstdc++ gave condition_variable::wait a new default version
// (GLIBCXX_3.4.30, which lets thread cancellation unwind through the wait) and
// kept the old one. The pool's threads are never cancelled, so the waits here
// take the old version, which every libstdc++ since GCC 4.4 has: otherwise
// this one symbol would make the module need GCC 12's C++ runtime, which RHEL 9
// (manylinux_2_34) lacks.
#if defined(__GLIBCXX__) && defined(__ELF__)
__asm__(
    ".symver _ZNSt18condition_variable4waitERSt11unique_lockISt5mutexE,"
    "_ZNSt18condition_variable4waitERSt11unique_lockISt5mutexE@GLIBCXX_3.4.11");
#endif

namespace sonivex {

namespace {

using steady = std::chrono::steady_clock;

// Blocks per thread: enough that a worker joining late still finds a share and
// that the caller's final wait (at most one block) is short, few enough that a
// block's own cost (scratch buffers, batches of rows) stays negligible.
constexpr std::size_t blocks_per_thread = 16;
// An idle worker polls this long for the next call before it sleeps: calls
// made back to back find it awake, while a program doing other work between
// calls gets the CPU back almost at once.
constexpr auto idle_poll = std::chrono::microseconds(200);
// The caller polls this long for workers still on a block before it sleeps:
// blocks are short, and waking a sleeping thread can take milliseconds on a
// virtual machine whose other CPU is halted.
constexpr auto finish_poll = std::chrono::milliseconds(2);

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace

namespace detail {
// The blocks of one call. They are dealt out in one contiguous range per
// thread the call was planned for, as a static split would (the caller takes
// range 0, helpers the next ones as they join), so that each thread writes its
// own stretch of the result: threads taking turns at neighbouring blocks would
// fault in the same fresh huge pages and wait for each other. A thread whose
// range is done takes blocks from the back of the range with the most left,
// which also covers the range of a worker that joins late or never.
struct job {
    std::size_t n = 0, blocks = 0, ranges = 0;
    detail::block_function f = nullptr;
    void* context = nullptr;
    // Range k: blocks [front, back) packed as back << 32 | front.
    std::unique_ptr<std::atomic<std::uint64_t>[]> range;
    std::atomic<std::size_t> taken{0};  // blocks taken so far
    std::size_t joined = 1;  // range of the next helper; under the pool's lock
    // Workers on this job; changed under the pool's lock, read without it.
    std::atomic<std::size_t> helpers{0};
    bool caller_sleeping = false;  // under the pool's lock
    std::condition_variable finished;
    std::atomic<bool> failed{false};
    std::exception_ptr failure;  // written once, by whoever set `failed`
    steady::time_point posted_at{};  // for the arrival latency of its helpers
    job* prev = nullptr;
    job* next = nullptr;

    job(std::size_t items, std::size_t block_count, std::size_t threads, block_function function,
        void* ctx)
        : n(items),
          blocks(block_count),
          ranges(threads),
          f(function),
          context(ctx),
          range(new std::atomic<std::uint64_t>[threads]) {
        for (std::size_t k = 0; k < ranges; ++k) {
            const std::uint64_t front = k * blocks / ranges, back = (k + 1) * blocks / ranges;
            range[k].store(back << 32 | front, std::memory_order_relaxed);
        }
    }
    bool has_blocks() const noexcept { return taken.load(std::memory_order_relaxed) < blocks; }
};
}  // namespace detail

namespace {

using detail::job;

// The next block of range `r` from its front (its owner) or its back (a
// thread whose own range is done); false when the range is empty.
bool take(std::atomic<std::uint64_t>& r, bool from_back, std::size_t& block) noexcept {
    std::uint64_t v = r.load(std::memory_order_relaxed);
    for (;;) {
        const std::uint64_t front = v & 0xFFFFFFFFu, back = v >> 32;
        if (front >= back) return false;
        const std::uint64_t taken = from_back ? (back - 1) << 32 | front : v + 1;
        if (r.compare_exchange_weak(v, taken, std::memory_order_relaxed)) {
            block = static_cast<std::size_t>(from_back ? back - 1 : front);
            return true;
        }
    }
}

bool next_block(job& j, std::size_t own, std::size_t& block) noexcept {
    if (j.failed.load(std::memory_order_relaxed)) return false;
    if (own < j.ranges && take(j.range[own], false, block)) return true;
    for (;;) {
        std::size_t fullest = j.ranges;
        std::uint64_t most = 0;
        for (std::size_t k = 0; k < j.ranges; ++k) {
            const std::uint64_t v = j.range[k].load(std::memory_order_relaxed);
            const std::uint64_t front = v & 0xFFFFFFFFu, back = v >> 32;
            if (back > front && back - front > most) {
                most = back - front;
                fullest = k;
            }
        }
        if (fullest == j.ranges) return false;
        if (take(j.range[fullest], true, block)) return true;
    }
}

// Blocks of `j` for the thread of range `own` until none is left or one fails.
void work_on(job& j, std::size_t own) noexcept {
    const std::size_t q = j.n / j.blocks, r = j.n % j.blocks;
    std::size_t b = 0;
    while (next_block(j, own, b)) {
        j.taken.fetch_add(1, std::memory_order_relaxed);
        const std::size_t begin = b < r ? b * (q + 1) : b * q + r;
        const std::size_t end = begin + (b < r ? q + 1 : q);
        try {
            j.f(j.context, begin, end);
        } catch (...) {
            if (!j.failed.exchange(true, std::memory_order_acq_rel))
                j.failure = std::current_exception();
            return;
        }
    }
}

// ---------------------------------------------------------------------------
// The cost model that sizes each call. Extra threads are not free: the caller
// pays for posting the call and waking workers before it starts, a sleeping
// worker arrives tens of microseconds late (more on a loaded or virtual
// machine), a memory-bound kernel's items get slower as more threads share
// the memory bus, and on a machine busy with other work a helper may be
// descheduled in the middle of a block that the caller then waits for. So the
// runtime measures, per kernel (its block function), the wall time of its
// calls per item at each thread count it ran them on (1, 2, 4, 8, ... and the
// thread count itself), and for the whole runtime the caller's cost of posting
// per worker and the latency until a worker starts; each call then runs on
// the count whose predicted time is least (never more than thread_count()).
// Only the number of threads depends on these timings, never a result.
//
// A count measured on calls of about the same size is predicted from that
// measurement. Any other is predicted from the time an item takes on one
// thread (measured, or else the time per item at the smallest count measured
// times that count): the work W = n x that time spread over k threads, the
// caller starting after posting (k-1)s, the other k-1 helpers after the
// arrival latency w: T = (W + (k-1)(s + w)) / k while T > w (otherwise the
// helpers find nothing left: T = W + (k-1)s). That guess assumes perfect
// scaling, so a count not tried yet gets tried when it could pay, and is then
// measured.
class cost_model {
public:
    static constexpr std::size_t candidates = 12;  // counts up to 2^11, index ceil(log2 k)
    struct kernel {
        std::atomic<std::uintptr_t> key{0};
        std::atomic<std::uint32_t> calls{0};
        std::atomic<double> call_ns[candidates] = {};  // wall time per item; 0: not measured yet
        std::atomic<std::size_t> call_items[candidates] = {};  // items of the last call measured
    };

    // The slot of block function `f`, nullptr when the table is full.
    kernel* slot(detail::block_function f) noexcept {
        const auto key = reinterpret_cast<std::uintptr_t>(f);
        const std::size_t start = static_cast<std::size_t>((key >> 4) * 0x9E3779B97F4A7C15ull >> 58);
        for (std::size_t probe = 0; probe < 8; ++probe) {
            kernel& k = kernels_[(start + probe) % table_size];
            std::uintptr_t seen = k.key.load(std::memory_order_acquire);
            if (seen == key) return &k;
            if (seen == 0 && k.key.compare_exchange_strong(seen, key, std::memory_order_acq_rel))
                return &k;
            if (seen == key) return &k;
        }
        return nullptr;
    }

    static std::size_t index_of(std::size_t k) noexcept {
        return std::min<std::size_t>(candidates - 1, std::bit_width(k - 1));
    }

    // Threads for `n` items of kernel `kn` when `threads` may run.
    std::size_t plan(kernel* kn, std::size_t n, std::size_t threads) noexcept {
        if (!kn || threads <= 1) return threads;
        std::size_t counts[candidates];
        double measured[candidates];
        std::size_t m = 0;
        double one = 0.0;  // an item's time on one thread
        for (std::size_t k = 1;; k = std::min(threads, 2 * k)) {
            const std::size_t index = index_of(k);
            const double ns = kn->call_ns[index].load(std::memory_order_relaxed);
            const std::size_t items = kn->call_items[index].load(std::memory_order_relaxed);
            if (one == 0.0 && ns > 0.0) one = ns * static_cast<double>(k);
            // A time per item holds for calls of about the same size: the
            // fixed costs of a call are a larger part of a smaller one.
            counts[m] = k;
            measured[m] = items <= 2 * n && n <= 2 * items ? ns : 0.0;
            ++m;
            if (k == threads || m == candidates) break;
        }
        if (const double ns = kn->call_ns[0].load(std::memory_order_relaxed); ns > 0.0) one = ns;
        if (one == 0.0) return threads;  // nothing measured: every thread, as without a model
        const double s = post_ns_.load(std::memory_order_relaxed);
        const double w = arrival_ns_.load(std::memory_order_relaxed);
        const double work = static_cast<double>(n) * one;
        std::size_t best = 0;
        double best_time = 0.0;
        for (std::size_t i = 0; i < m; ++i) {
            double t;
            if (measured[i] > 0.0) {
                t = static_cast<double>(n) * measured[i];
            } else {
                const double k = static_cast<double>(counts[i]);
                t = (work + (k - 1.0) * (s + w)) / k;
                if (t <= w) t = work + (k - 1.0) * s;
            }
            if (i == 0 || t < best_time) {
                best = i;
                best_time = t;
            }
        }
        // Now and then a neighbour of the best, so that the measurements of
        // the counts not chosen follow the machine's load instead of going stale.
        const std::uint32_t call = kn->calls.fetch_add(1, std::memory_order_relaxed);
        if (call % 16 == 15 && best + 1 < m) return counts[best + 1];
        if (call % 16 == 7 && best > 0) return counts[best - 1];
        return counts[best];
    }

    // A call of `n` items of kernel `kn` took `ns` on `k` threads.
    void record_call(kernel* kn, std::size_t k, std::size_t n, double ns) noexcept {
        if (!kn || n == 0) return;
        const std::size_t index = index_of(k);
        // A call of another size starts the average afresh.
        const std::size_t items = kn->call_items[index].exchange(n, std::memory_order_relaxed);
        if (items > 2 * n || n > 2 * items) kn->call_ns[index].store(0.0, std::memory_order_relaxed);
        // Other work on the machine only ever makes a call slower: a faster
        // call is taken at once, a slower one moves the estimate an eighth of
        // the way, so one call that was descheduled does not rule out a count.
        std::atomic<double>& a = kn->call_ns[index];
        const double sample = ns / static_cast<double>(n), old = a.load(std::memory_order_relaxed);
        a.store(old == 0.0 || sample < old ? sample : old + (sample - old) / 8,
                std::memory_order_relaxed);
    }
    void record_post(std::size_t workers, double ns) noexcept {
        if (workers != 0) average(post_ns_, ns / static_cast<double>(workers));
    }
    void record_arrival(double ns) noexcept { average(arrival_ns_, ns); }

private:
    // A moving average over the last few samples; concurrent updates may drop
    // one, which only makes the average a little less fresh.
    static void average(std::atomic<double>& a, double sample) noexcept {
        const double old = a.load(std::memory_order_relaxed);
        a.store(old == 0.0 ? sample : 0.75 * old + 0.25 * sample, std::memory_order_relaxed);
    }
    static constexpr std::size_t table_size = 64;
    kernel kernels_[table_size];
    std::atomic<double> post_ns_{0.0};
    std::atomic<double> arrival_ns_{0.0};
};

cost_model costs;

double nanoseconds_since(steady::time_point t0) noexcept {
    return std::chrono::duration<double, std::nano>(steady::now() - t0).count();
}

// True on pool workers and on a caller while it runs blocks: a row-parallel
// call made there runs serially.
thread_local bool inside_runtime = false;

struct pool {
    std::mutex lock;
    std::condition_variable wake;
    std::vector<std::thread> workers;  // worker i ends once i >= wanted
    std::size_t wanted = 0;  // thread_count() - 1
    std::size_t limit = 1;  // threads running blocks at most
    std::size_t running = 0;  // threads running blocks: callers and helpers
    std::size_t sleeping = 0;
    job* first = nullptr;
    job* last = nullptr;
    std::atomic<std::uint64_t> posted{0};  // calls posted so far; idle workers poll it

    void link(job& j) {
        j.prev = last;
        j.next = nullptr;
        (last ? last->next : first) = &j;
        last = &j;
    }
    void unlink(job& j) {
        (j.prev ? j.prev->next : first) = j.next;
        (j.next ? j.next->prev : last) = j.prev;
    }
    // A posted job with blocks left, if this thread may run one; under the lock.
    job* claim(std::size_t& own) {
        if (running >= limit) return nullptr;
        // A job takes the helpers it was planned for, no more.
        for (job* j = first; j; j = j->next)
            if (j->has_blocks() && j->joined < j->ranges) {
                j->helpers.fetch_add(1, std::memory_order_relaxed);
                ++running;
                own = j->joined++;
                costs.record_arrival(nanoseconds_since(j->posted_at));
                return j;
            }
        return nullptr;
    }
    // A thread stopped running blocks: true (to notify one worker after the
    // lock is released) when a sleeping worker may take its place on a job
    // with blocks left, as when one of two callers is done before the other.
    // Under the lock.
    bool room_for_a_sleeper() {
        if (sleeping == 0 || running >= limit) return false;
        for (job* j = first; j; j = j->next)
            if (j->has_blocks() && j->joined < j->ranges) {
                posted.fetch_add(1, std::memory_order_relaxed);
                return true;
            }
        return false;
    }
    // A helper done with `j`; under the lock. The caller may free `j` as soon
    // as it sees no helpers, so `j` is not touched after the decrement unless
    // the caller sleeps (and then cannot wake before the lock is released).
    void leave(job& j) {
        const bool caller_sleeping = j.caller_sleeping;
        --running;
        if (j.helpers.fetch_sub(1, std::memory_order_acq_rel) == 1 && caller_sleeping)
            j.finished.notify_one();
    }

    void work(std::size_t index) {
        inside_runtime = true;
        std::unique_lock<std::mutex> held(lock);
        for (;;) {
            if (index >= wanted) return;
            std::size_t own = 0;
            if (job* j = claim(own)) {
                held.unlock();
                work_on(*j, own);
                held.lock();
                leave(*j);
                continue;
            }
            const std::uint64_t seen = posted.load(std::memory_order_relaxed);
            // With every thread of the count busy (callers from several
            // Python threads), polling would only take a CPU from them: sleep
            // until a thread stops running blocks and wakes one.
            if (running < limit) {
                held.unlock();
                const steady::time_point until = steady::now() + idle_poll;
                bool news = false;
                while (!news && steady::now() < until) {
                    for (int k = 0; k < 32; ++k) cpu_relax();
                    news = posted.load(std::memory_order_relaxed) != seen;
                }
                held.lock();
                if (news) continue;
            }
            ++sleeping;
            wake.wait(held,
                      [&] { return posted.load(std::memory_order_relaxed) != seen || index >= wanted; });
            --sleeping;
        }
    }

    // Starts workers up to `wanted`; under the lock. Workers block every
    // signal, so that signals reach the interpreter's threads; a worker that
    // cannot be started leaves the pool smaller.
    void grow() {
        if (workers.size() >= wanted) return;
        sigset_t all, previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        try {
            while (workers.size() < wanted) {
                const std::size_t index = workers.size();
                workers.emplace_back([this, index] { work(index); });
                const std::string name = "sonivex-" + std::to_string(index + 1);
                pthread_setname_np(workers.back().native_handle(), name.substr(0, 15).c_str());
            }
        } catch (const std::exception&) {
            wanted = workers.size();
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
};

// The pool of this process, made at the first parallel call under
// `settings_lock`; a forked child drops its parent's (leaking it: its threads do
// not exist there and its lock may be held) and makes its own when needed.
std::atomic<pool*> the_pool{nullptr};
// Serialises setting changes and pool creation with each other and with fork.
std::mutex settings_lock;
// The current thread count; 0 until resolved from the environment.
std::atomic<std::size_t> current_count{0};
std::size_t explicit_count = 0;  // set_thread_count's value, 0 for the default; under settings_lock

std::size_t cpus_available() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

// OpenMP's variable, as its runtime reads it: a positive integer, optionally
// followed by the counts of nested levels (ignored); anything else is ignored.
std::size_t environment_count() noexcept {
    const char* text = std::getenv("OMP_NUM_THREADS");
    if (!text) return 0;
    while (*text == ' ' || *text == '\t') ++text;
    if (*text < '0' || *text > '9') return 0;  // strtoull would take a sign
    char* end = nullptr;
    const unsigned long long n = std::strtoull(text, &end, 10);
    if (end == text || n == 0) return 0;
    while (*end == ' ' || *end == '\t') ++end;
    if (*end != '\0' && *end != ',') return 0;
    return static_cast<std::size_t>(std::min<unsigned long long>(n, max_thread_count));
}

std::size_t default_count() noexcept {
    static const std::size_t n = [] {
        const std::size_t from_environment = environment_count();
        return from_environment ? from_environment : std::min(cpus_available(), max_thread_count);
    }();
    return n;
}

// The pool, made with the current count's size if there is none; under settings_lock.
pool& pool_under_settings_lock() {
    pool* p = the_pool.load(std::memory_order_relaxed);
    if (!p) {
        p = new pool;
        const std::size_t threads = thread_count();
        p->wanted = threads - 1;
        p->limit = threads;
        the_pool.store(p, std::memory_order_release);
    }
    return *p;
}

pool& get_pool() {
    if (pool* p = the_pool.load(std::memory_order_acquire)) return *p;
    const std::lock_guard<std::mutex> held(settings_lock);
    return pool_under_settings_lock();
}

// Applies `threads` to the pool: workers beyond it leave and are joined here,
// missing ones start now (not in the next call, which would pay for it).
void resize(pool& p, std::size_t threads) {
    std::vector<std::thread> retired;
    {
        const std::lock_guard<std::mutex> held(p.lock);
        p.wanted = threads - 1;
        p.limit = threads;
        if (p.workers.size() > p.wanted) {
            for (std::size_t i = p.wanted; i < p.workers.size(); ++i)
                retired.push_back(std::move(p.workers[i]));
            p.workers.resize(p.wanted);
        }
        p.grow();
    }
    p.wake.notify_all();
    for (std::thread& t : retired) t.join();
}

void before_fork() noexcept {
    settings_lock.lock();
    if (pool* p = the_pool.load(std::memory_order_relaxed)) p->lock.lock();
}

void after_fork_in_parent() noexcept {
    if (pool* p = the_pool.load(std::memory_order_relaxed)) p->lock.unlock();
    settings_lock.unlock();
}

void after_fork_in_child() noexcept {
    pool* p = the_pool.load(std::memory_order_relaxed);
    const bool had_workers = p && !p->workers.empty();
    the_pool.store(nullptr, std::memory_order_relaxed);
    if (had_workers) {
        // One thread, as if set_thread_count(1) had been called: the pool's
        // threads are gone, and a pool of forked processes, one per core,
        // already uses the cores.
        explicit_count = 1;
        current_count.store(1, std::memory_order_relaxed);
    }
    settings_lock.unlock();
}

// Registered when the module is loaded, before any thread can exist.
[[maybe_unused]] const bool fork_handlers_registered = [] {
    return pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
}();

}  // namespace

std::size_t thread_count() noexcept {
    const std::size_t n = current_count.load(std::memory_order_relaxed);
    if (n != 0) return n;
    const std::size_t resolved = default_count();
    std::size_t expected = 0;
    // A concurrent set_thread_count wins.
    current_count.compare_exchange_strong(expected, resolved, std::memory_order_relaxed);
    return current_count.load(std::memory_order_relaxed);
}

void set_thread_count(std::size_t n) {
    if (n > max_thread_count)
        throw std::invalid_argument("thread count must be at most " + std::to_string(max_thread_count) +
                                    ", got " + std::to_string(n));
    const std::lock_guard<std::mutex> held(settings_lock);
    explicit_count = n;
    const std::size_t threads = n ? n : default_count();
    current_count.store(threads, std::memory_order_relaxed);
    if (the_pool.load(std::memory_order_relaxed) || threads > 1)
        resize(pool_under_settings_lock(), threads);
}

std::size_t thread_count_setting() noexcept {
    const std::lock_guard<std::mutex> held(settings_lock);
    return explicit_count;
}

std::size_t worker_threads_alive() noexcept {
    pool* p = the_pool.load(std::memory_order_acquire);
    if (!p) return 0;
    const std::lock_guard<std::mutex> held(p->lock);
    return p->workers.size();
}

namespace detail {

namespace {

// Blocks for n items: a few per thread, each of at least `threshold` items where n allows.
std::size_t block_count(std::size_t n, std::size_t threshold, std::size_t threads) {
    return std::min(
        {n, threads * blocks_per_thread, std::max(threads, n / std::max<std::size_t>(threshold, 1))});
}

// Makes `j` available to the workers and wakes as many as can help; the
// calling thread counts as running blocks when `caller_works`.
void post(pool& p, job& j, bool caller_works) {
    j.posted_at = steady::now();
    std::size_t to_wake = 0;
    {
        const std::lock_guard<std::mutex> held(p.lock);
        p.grow();
        p.link(j);
        if (caller_works) ++p.running;
        p.posted.fetch_add(1, std::memory_order_relaxed);
        const std::size_t room = p.limit > p.running ? p.limit - p.running : 0;
        to_wake = std::min({j.blocks - (caller_works ? 1 : 0), j.ranges - 1, room, p.sleeping});
    }
    if (to_wake == 1)
        p.wake.notify_one();
    else if (to_wake > 1)
        p.wake.notify_all();
    costs.record_post(j.ranges - 1, nanoseconds_since(j.posted_at));
}

// The calling thread's part once `j` is posted: blocks until none is left,
// then the wait for workers still on one; rethrows the first failure.
void finish(pool& p, job& j) {
    inside_runtime = true;
    work_on(j, 0);
    inside_runtime = false;
    bool nudge;
    {
        // No worker joins from here on; those inside finish their block.
        const std::lock_guard<std::mutex> held(p.lock);
        p.unlink(j);
        --p.running;
        // Helpers that had not arrived by now arrive later still: without this
        // the arrival latency would only count the ones that came in time.
        if (j.joined < j.ranges) costs.record_arrival(nanoseconds_since(j.posted_at));
        nudge = p.room_for_a_sleeper();
    }
    if (nudge) p.wake.notify_one();
    if (j.helpers.load(std::memory_order_acquire) != 0) {
        const steady::time_point until = steady::now() + finish_poll;
        std::size_t spins = 0;
        while (j.helpers.load(std::memory_order_acquire) != 0 && steady::now() < until) {
            if (++spins < 64)
                for (int k = 0; k < 32; ++k) cpu_relax();
            else
                std::this_thread::yield();
        }
        if (j.helpers.load(std::memory_order_acquire) != 0) {
            std::unique_lock<std::mutex> held(p.lock);
            j.caller_sleeping = true;
            j.finished.wait(held, [&] { return j.helpers.load(std::memory_order_acquire) == 0; });
        }
    }
    if (j.failed.load(std::memory_order_acquire)) std::rethrow_exception(j.failure);
}

}  // namespace

void run_row_blocks(std::size_t n, std::size_t threshold, block_function f, void* context) {
    const std::size_t threads = thread_count();
    if (inside_runtime) {
        f(context, 0, n);
        return;
    }
    const steady::time_point started = steady::now();
    cost_model::kernel* kernel = costs.slot(f);
    const std::size_t planned = std::min(costs.plan(kernel, n, threads), n);
    if (planned <= 1) {
        f(context, 0, n);
    } else {
        pool& p = get_pool();
        job j(n, block_count(n, threshold, planned), planned, f, context);
        post(p, j, true);
        finish(p, j);
    }
    // A call that failed is not measured (the exception leaves before this).
    costs.record_call(kernel, planned, n, nanoseconds_since(started));
}

job* start_row_blocks(std::size_t n, std::size_t threshold, block_function f, void* context) {
    const std::size_t threads = thread_count();
    if (n <= threshold || threads <= 1 || inside_runtime) return nullptr;
    // The caller does other work between posting and joining, so these calls
    // are not timed; they run on every thread.
    pool& p = get_pool();
    auto j = std::make_unique<job>(n, block_count(n, threshold, threads), threads, f, context);
    post(p, *j, false);
    return j.release();
}

void join_row_blocks(job* started, std::size_t n, block_function f, void* context) {
    if (!started) {
        if (n > 0) f(context, 0, n);
        return;
    }
    const std::unique_ptr<job> j(started);
    pool& p = get_pool();
    {
        const std::lock_guard<std::mutex> held(p.lock);
        ++p.running;
    }
    finish(p, *j);
}

}  // namespace detail

}  // namespace sonivex
