// Reads of chosen rows through the stored chunks that hold them.
#include "io/row_reader.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>

#include "sonivex/parallel.hpp"

namespace sonivex::h5 {

namespace {

// Chunks handled per step: enough to keep every core busy; at most
// scratch_per_step() of them are inflated into buffers of their own (the
// others go straight into the caller's rows), which bounds the memory a
// scattered request needs beside its result.
constexpr std::size_t jobs_per_step = 32;
std::size_t scratch_per_step() { return std::clamp<std::size_t>(2 * thread_count(), 4, 8); }
// Inflated chunks kept between requests.
constexpr std::size_t cache_capacity = 4;
// Largest block the plain path reads in one H5Dread for a scattered request.
constexpr std::uint64_t plain_block_bytes = std::uint64_t{8} << 20;

inline void spin_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace

row_reader::row_reader(hid_t dataset_id, hid_t mem_type) : dataset_(dataset_id), mem_type_(mem_type) {
    const matrix_extents e = matrix_extents_of(dataset_id, matrix_not_2d);
    rows_ = e.rows;
    cols_ = e.cols;
    row_bytes_ = cols_ * H5Tget_size(mem_type);
    if (rows_ > 0 && row_bytes_ > 0) layout_ = inspect(dataset_id, mem_type, row_bytes_);
}

void row_reader::read_range(std::uint64_t first, std::uint64_t count, void* out) {
    if (first > rows_ || count > rows_ - first) throw std::out_of_range("row index out of range");
    if (count == 0 || row_bytes_ == 0) return;
    auto* dst = static_cast<unsigned char*>(out);
    if (direct_reads(layout_) && read_chunked({}, first, count, dst)) return;
    read_row_block(dataset_, mem_type_, first, count, cols_, out);
}

void row_reader::read_rows(std::span<const std::uint64_t> rows, void* out) {
    for (std::uint64_t r : rows)
        if (r >= rows_) throw std::out_of_range("row index out of range");
    if (rows.empty() || row_bytes_ == 0) return;
    bool consecutive = true;
    for (std::size_t i = 1; i < rows.size() && consecutive; ++i)
        consecutive = rows[i] == rows[i - 1] + 1;
    if (consecutive) return read_range(rows.front(), rows.size(), out);
    std::vector<row_target> targets(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) targets[i] = {rows[i], i};
    std::stable_sort(targets.begin(), targets.end(),
                     [](const row_target& a, const row_target& b) { return a.row < b.row; });
    auto* dst = static_cast<unsigned char*>(out);
    if (direct_reads(layout_) && read_chunked(targets, 0, 0, dst)) return;
    read_plain(targets, dst);
}

const row_reader::inflated_chunk* row_reader::cached(std::uint64_t chunk) const {
    for (const inflated_chunk& c : cache_)
        if (c.chunk == chunk) return &c;
    return nullptr;
}

void row_reader::remember(inflated_chunk chunk) {
    if (cached(chunk.chunk)) return;
    if (cache_.size() == cache_capacity) cache_.erase(cache_.begin());
    cache_.push_back(std::move(chunk));
}

// A stored chunk of a step: its bytes as read, where it inflates to (the
// caller's rows, or a buffer of its own kept for the cache).
struct row_reader::step {
    struct stored {
        std::size_t job = 0;
        std::vector<unsigned char> bytes;
        std::uint32_t mask = 0;
        unsigned char* target = nullptr;
        inflated_chunk own;
    };
    // The jobs whose chunk must be read, and every job of the step (those
    // the cache answers included), in order.
    std::vector<stored> chunks;
    std::vector<std::size_t> order;
    std::vector<unsigned char> failed;
    // Chunks read so far (their bytes published to the inflating threads),
    // whether the reading stopped, and the next chunk to inflate.
    std::atomic<std::size_t> read{0};
    std::atomic<bool> reading_done{false};
    std::atomic<std::size_t> next{0};
};

std::vector<row_reader::chunk_job> row_reader::plan(const request& r) const {
    const std::uint64_t cr = layout_.chunk_rows;
    std::vector<chunk_job> jobs;
    if (r.range()) {
        const std::uint64_t end = r.first + r.count;
        for (std::uint64_t c = r.first / cr; c * cr < end; ++c) {
            const std::uint64_t lo = c * cr;
            const bool whole = lo >= r.first && lo + cr <= end && lo + cr <= rows_;
            jobs.push_back({c, whole ? r.out + (lo - r.first) * row_bytes_ : nullptr});
        }
        return jobs;
    }
    for (const row_target& t : r.targets) {
        const std::uint64_t c = t.row / cr;
        if (jobs.empty() || jobs.back().chunk != c) jobs.push_back({c, nullptr});
    }
    return jobs;
}

void row_reader::plan_step(const std::vector<chunk_job>& jobs, std::size_t& next_job, step& st) const {
    const std::uint64_t chunk_bytes = layout_.chunk_rows * row_bytes_;
    std::size_t scratch = 0;
    const std::size_t max_scratch = scratch_per_step();
    for (; next_job < jobs.size() && st.order.size() < jobs_per_step && scratch < max_scratch;
         ++next_job) {
        st.order.push_back(next_job);
        if (!jobs[next_job].direct && cached(jobs[next_job].chunk)) continue;
        step::stored s;
        s.job = next_job;
        if (jobs[next_job].direct) {
            s.target = jobs[next_job].direct;
        } else {
            ++scratch;
            s.own.chunk = jobs[next_job].chunk;
            s.own.bytes.resize(chunk_bytes);
            s.target = s.own.bytes.data();
        }
        st.chunks.push_back(std::move(s));
    }
    st.failed.assign(st.chunks.size(), 0);
}

bool row_reader::read_step(const std::vector<chunk_job>& jobs, step& st) const {
    const std::uint64_t cr = layout_.chunk_rows;
    const std::uint64_t chunk_bytes = cr * row_bytes_;
    // However the reading ends, the inflating threads stop waiting for more.
    struct done_on_exit {
        std::atomic<bool>& done;
        ~done_on_exit() { done.store(true, std::memory_order_release); }
    } done{st.reading_done};
    for (std::size_t i = 0; i < st.chunks.size(); ++i) {
        step::stored& s = st.chunks[i];
        const hsize_t offset[2] = {jobs[s.job].chunk * cr, 0};
        hsize_t size = 0;
        if (H5Dget_chunk_storage_size(dataset_, offset, &size) < 0 || size == 0 ||
            size > 2 * chunk_bytes + 1024) {
            H5Eclear2(H5E_DEFAULT);
            return false;  // missing chunk (fill value) or implausible size
        }
        s.bytes.resize(size);
        if (H5Dread_chunk(dataset_, H5P_DEFAULT, offset, &s.mask, s.bytes.data()) < 0) {
            H5Eclear2(H5E_DEFAULT);
            return false;
        }
        st.read.store(i + 1, std::memory_order_release);
    }
    return true;
}

void row_reader::inflate(step& st) const {
    const std::uint64_t chunk_bytes = layout_.chunk_rows * row_bytes_;
    decompressor d = make_decompressor();
    std::vector<unsigned char> halves;
    for (;;) {
        const std::size_t i = st.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= st.chunks.size()) return;
        // A chunk takes a fraction of its inflating to read: wait for it.
        for (unsigned spins = 0; st.read.load(std::memory_order_acquire) <= i; ++spins) {
            if (st.reading_done.load(std::memory_order_acquire) &&
                st.read.load(std::memory_order_acquire) <= i)
                return;  // the read failed; the caller discards the step
            if (spins < 64)
                spin_pause();
            else
                std::this_thread::yield();
        }
        step::stored& s = st.chunks[i];
        const bool ok = unpack_chunk(layout_, d.get(), s.bytes, s.mask, s.target, chunk_bytes, halves);
        st.failed[i] = ok ? 0 : 1;
        std::vector<unsigned char>().swap(s.bytes);
    }
}

void row_reader::deliver(const request& r, std::uint64_t chunk, const unsigned char* bytes,
                         std::size_t& next_target) const {
    const std::uint64_t cr = layout_.chunk_rows;
    const std::uint64_t lo = chunk * cr;
    if (r.range()) {
        const std::uint64_t a = std::max(lo, r.first);
        const std::uint64_t b = std::min({lo + cr, r.first + r.count, rows_});
        std::memcpy(r.out + (a - r.first) * row_bytes_, bytes + (a - lo) * row_bytes_,
                    (b - a) * row_bytes_);
        return;
    }
    for (; next_target < r.targets.size() && r.targets[next_target].row < lo + cr; ++next_target) {
        const row_target& t = r.targets[next_target];
        std::memcpy(r.out + t.slot * row_bytes_, bytes + (t.row - lo) * row_bytes_, row_bytes_);
    }
}

bool row_reader::read_chunked(const std::vector<row_target>& targets, std::uint64_t range_first,
                              std::uint64_t range_count, unsigned char* out) {
    const request r{targets, range_first, range_count, out};
    const std::vector<chunk_job> jobs = plan(r);
    // Within a step the inflating threads start as soon as this thread has
    // read the first chunk's stored bytes, and take each further chunk as it
    // is read (HDF5 stays on this thread, which holds the interpreter lock);
    // this thread then joins the inflating outside the lock. The cache is
    // only read during the request (the chunks a step takes from it stay
    // there) and gets the request's last inflated chunks at the end.
    std::size_t next_job = 0, next_target = 0;
    std::vector<inflated_chunk> recent;
    while (next_job < jobs.size()) {
        step current;
        plan_step(jobs, next_job, current);
        bool read_ok = true;
        if (!current.chunks.empty()) {
            const auto inflate_blocks = [&](std::size_t, std::size_t) { inflate(current); };
            // One block per inflating thread; each takes chunks until none is left.
            background_row_blocks<decltype(inflate_blocks)> inflating(
                std::min(current.chunks.size(), thread_count()), 0, inflate_blocks);
            read_ok = read_step(jobs, current);
            const std::function<void()> join = [&] { inflating.join(); };
            if (outside_lock_)
                outside_lock_(join);
            else
                join();
        }
        if (!read_ok || std::any_of(current.failed.begin(), current.failed.end(),
                                    [](unsigned char f) { return f != 0; }))
            return false;
        // Rows out of the inflated chunks, in job order.
        std::size_t k = 0;
        for (std::size_t job : current.order) {
            if (jobs[job].direct) {
                ++k;
                continue;
            }
            if (k < current.chunks.size() && current.chunks[k].job == job) {
                deliver(r, jobs[job].chunk, current.chunks[k].own.bytes.data(), next_target);
                ++k;
            } else {
                deliver(r, jobs[job].chunk, cached(jobs[job].chunk)->bytes.data(), next_target);
            }
        }
        for (step::stored& s : current.chunks)
            if (!jobs[s.job].direct) recent.push_back(std::move(s.own));
        if (recent.size() > cache_capacity)
            recent.erase(recent.begin(), recent.end() - static_cast<std::ptrdiff_t>(cache_capacity));
    }
    for (inflated_chunk& c : recent) remember(std::move(c));
    return true;
}

void row_reader::read_plain(const std::vector<row_target>& targets, unsigned char* out) {
    // Runs of consecutive distinct rows, each read with one H5Dread into a
    // block and copied to every place that asked for one of its rows.
    const std::uint64_t max_rows = std::max<std::uint64_t>(1, plain_block_bytes / row_bytes_);
    std::vector<unsigned char> block;
    std::size_t i = 0;
    while (i < targets.size()) {
        const std::uint64_t first = targets[i].row;
        std::size_t end = i;
        std::uint64_t last = first;
        while (end < targets.size() && targets[end].row <= last + 1 &&
               targets[end].row - first < max_rows) {
            last = targets[end].row;
            ++end;
        }
        const std::uint64_t count = last - first + 1;
        block.resize(count * row_bytes_);
        read_row_block(dataset_, mem_type_, first, count, cols_, block.data());
        for (; i < end; ++i)
            std::memcpy(out + targets[i].slot * row_bytes_,
                        block.data() + (targets[i].row - first) * row_bytes_, row_bytes_);
    }
}

}  // namespace sonivex::h5
