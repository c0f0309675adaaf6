// Parallel direct chunk I/O for matrices stored with the row-chunk rule.
#include "io/row_chunks.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "io/half_float.hpp"
#include "sonivex/parallel.hpp"

namespace sonivex::h5 {

namespace {

// Chunks handled per parallel step: enough to keep every core busy, few
// enough to bound the memory held in compressed buffers and to report
// progress several times a second.
constexpr std::size_t chunks_per_step = 32;
// Chunks a writer compresses at once at most (about 128 MiB of rows: several
// batches a second on any number of cores).
constexpr std::uint64_t max_batch_chunks = 128;

struct compressor_deleter {
    void operator()(libdeflate_compressor* c) const noexcept { libdeflate_free_compressor(c); }
};
using compressor = std::unique_ptr<libdeflate_compressor, compressor_deleter>;

compressor make_compressor(int level) {
    compressor c(libdeflate_alloc_compressor(level));
    if (!c) throw std::bad_alloc();
    return c;
}

[[noreturn]] void refuse_beyond_half(std::uint64_t row, std::uint64_t col, float value) {
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, value);
    throw std::invalid_argument("row " + std::to_string(row) + ", column " + std::to_string(col) +
                                " holds " + std::string(text, written.ptr) +
                                ", beyond float16 (largest finite value 65504): scale the data or "
                                "store float32");
}

// `bytes` bytes of floats (rows of `row_bytes` from row `first_row` on)
// rounded to binary16 into `out`.
void narrow_rows(const unsigned char* floats, std::uint64_t bytes, std::uint64_t row_bytes,
                 std::uint64_t first_row, std::vector<unsigned char>& out) {
    const std::size_t n = bytes / 4;
    out.resize(2 * n);
    const auto* in = reinterpret_cast<const float*>(floats);
    const std::size_t bad = narrow_to_halves(in, out.data(), n);
    if (bad < n) refuse_beyond_half(first_row + 4 * bad / row_bytes, bad % (row_bytes / 4), in[bad]);
}

}  // namespace

decompressor make_decompressor() {
    decompressor d(libdeflate_alloc_decompressor());
    if (!d) throw std::bad_alloc();
    return d;
}

bool unpack_chunk(const chunk_layout& layout, libdeflate_decompressor* d,
                  const std::vector<unsigned char>& stored, std::uint32_t mask, unsigned char* target,
                  std::uint64_t chunk_bytes, std::vector<unsigned char>& scratch) {
    const std::uint64_t stored_bytes = layout.stored_bytes(chunk_bytes);
    unsigned char* raw = target;
    if (layout.halves) {
        scratch.resize(stored_bytes);
        raw = scratch.data();
    }
    bool ok;
    if (layout.deflated && (mask & 1u) == 0) {
        std::size_t produced = 0;
        ok = libdeflate_zlib_decompress(d, stored.data(), stored.size(), raw, stored_bytes, &produced) ==
                 LIBDEFLATE_SUCCESS &&
             produced == stored_bytes;
    } else {
        ok = stored.size() == stored_bytes;
        if (ok) std::memcpy(raw, stored.data(), stored_bytes);
    }
    if (ok && layout.halves) widen_halves(raw, reinterpret_cast<float*>(target), stored_bytes / 2);
    return ok;
}

chunk_layout inspect(hid_t dataset_id, hid_t mem_type, std::uint64_t row_bytes) {
    chunk_layout out;
    plist dcpl(H5Dget_create_plist(dataset_id), "H5Dget_create_plist");
    if (H5Pget_layout(dcpl.get()) != H5D_CHUNKED) return out;
    hsize_t chunk[2] = {0, 0};
    if (H5Pget_chunk(dcpl.get(), 2, chunk) != 2 || chunk[0] == 0) return out;
    {
        datatype ftype(H5Dget_type(dataset_id), "H5Dget_type");
        if (H5Tequal(ftype.get(), mem_type) <= 0) {
            if (H5Tequal(mem_type, H5T_NATIVE_FLOAT) <= 0 || !is_half_file_type(ftype.get())) return out;
            out.halves = true;
        }
        if (H5Tget_size(mem_type) * chunk[1] != row_bytes) return out;
    }
    const int filters = H5Pget_nfilters(dcpl.get());
    if (filters == 1) {
        unsigned flags = 0, values[4] = {0, 0, 0, 0};
        std::size_t nvalues = 4;
        if (H5Pget_filter2(dcpl.get(), 0, &flags, &nvalues, values, 0, nullptr, nullptr) !=
            H5Z_FILTER_DEFLATE)
            return out;
        out.deflated = true;
        out.level = nvalues > 0 ? static_cast<int>(values[0]) : 6;
    } else if (filters != 0) {
        return out;
    }
    // Chunk sizes must be representable by HDF5's 32-bit chunk size field.
    if (chunk[0] > 0xFFFFFFFFull / row_bytes) return out;
    out.usable = true;
    out.chunk_rows = chunk[0];
    return out;
}

row_chunk_writer::row_chunk_writer(hid_t dataset_id, hid_t mem_type)
    : dataset_(dataset_id), mem_type_(mem_type) {
    const matrix_extents e = matrix_extents_of(dataset_id, matrix_not_2d);
    rows_ = e.rows;
    cols_ = e.cols;
    row_bytes_ = cols_ * H5Tget_size(mem_type);
    {
        datatype ftype(H5Dget_type(dataset_id), "H5Dget_type");
        halves_ = H5Tequal(ftype.get(), mem_type) <= 0 && H5Tequal(mem_type, H5T_NATIVE_FLOAT) > 0 &&
                  is_half_file_type(ftype.get());
    }
    if (rows_ == 0 || row_bytes_ == 0) return;
    const chunk_layout layout = inspect(dataset_id, mem_type, row_bytes_);
    direct_ = layout.usable && layout.deflated;
    chunk_rows_ = layout.chunk_rows;
    chunk_bytes_ = chunk_rows_ * row_bytes_;
    level_ = layout.level;
}

void row_chunk_writer::append(const void* rows, std::uint64_t count) {
    if (count == 0 || row_bytes_ == 0) return;
    const auto* src = static_cast<const unsigned char*>(rows);
    if (!direct_) {
        if (halves_) {
            // Rounded here, not by HDF5's conversion: the bits of the direct path.
            std::vector<unsigned char> narrowed;
            narrow_rows(src, count * row_bytes_, row_bytes_, next_row_, narrowed);
            const datatype stored(half_file_type());
            write_row_block(dataset_, stored.get(), next_row_, count, cols_, narrowed.data());
        } else {
            write_row_block(dataset_, mem_type_, next_row_, count, cols_, src);
        }
        next_row_ += count;
        return;
    }
    next_row_ += count;
    // Complete the chunk that an earlier block left half filled. Completed
    // chunks wait in the queue until a batch of them is compressed at once: a
    // writer fed less than a chunk at a time (an acquisition, line by line)
    // would otherwise compress one chunk at a time, on one thread.
    if (pending_rows_ > 0) {
        const std::uint64_t take = std::min(count, chunk_rows_ - pending_rows_);
        std::memcpy(pending_.data() + pending_rows_ * row_bytes_, src, take * row_bytes_);
        pending_rows_ += take;
        src += take * row_bytes_;
        count -= take;
        if (pending_rows_ < chunk_rows_) return;
        queued_.push_back(std::move(pending_));
        pending_ = {};
        pending_rows_ = 0;
    }
    // Whole chunks straight from the caller's rows, after the queued ones.
    if (count >= chunk_rows_) {
        std::vector<const unsigned char*> chunks;
        for (const std::vector<unsigned char>& q : queued_) chunks.push_back(q.data());
        while (count >= chunk_rows_) {
            chunks.push_back(src);
            src += chunk_bytes_;
            count -= chunk_rows_;
        }
        flush(chunks);
        recycle_queue();
    }
    if (count > 0) {
        start_pending();
        std::memcpy(pending_.data(), src, count * row_bytes_);
        pending_rows_ = count;
    }
    if (queued_.size() >= batch_chunks()) flush_queue();
}

void row_chunk_writer::flush_queue() {
    std::vector<const unsigned char*> chunks;
    for (const std::vector<unsigned char>& q : queued_) chunks.push_back(q.data());
    flush(chunks);
    recycle_queue();
}

void row_chunk_writer::recycle_queue() {
    // The buffers of written chunks hold the next ones: a fresh megabyte per
    // chunk would cost this thread its page faults on every chunk.
    for (std::vector<unsigned char>& q : queued_)
        if (spare_.size() < batch_chunks()) spare_.push_back(std::move(q));
    queued_.clear();
}

void row_chunk_writer::start_pending() {
    if (pending_.empty() && !spare_.empty()) {
        pending_ = std::move(spare_.back());
        spare_.pop_back();
    }
    pending_.resize(chunk_bytes_);
}

void row_chunk_writer::finish() {
    if (!direct_) return;
    if (pending_rows_ > 0) {
        // The dataset's last chunk: HDF5 stores edge chunks whole, padded
        // with the fill value (zero).
        std::memset(pending_.data() + pending_rows_ * row_bytes_, 0,
                    (chunk_rows_ - pending_rows_) * row_bytes_);
        queued_.push_back(std::move(pending_));
        pending_ = {};
        pending_rows_ = 0;
    }
    flush_queue();
}

std::uint64_t row_chunk_writer::batch_chunks() const noexcept {
    // Chunks differ in how long they take to compress, and the threads wait
    // for the batch's last one: four chunks per thread (handed out in file
    // order to whichever thread is free) keep that wait a small part of a
    // batch. One thread waits for nobody and takes four.
    const std::uint64_t threads = thread_count();
    return threads == 1 ? 4 : std::min<std::uint64_t>(4 * threads, max_batch_chunks);
}

std::uint64_t row_chunk_writer::batch_rows() const noexcept {
    const std::uint64_t chunks = batch_chunks();
    if (chunk_rows_ > 0) return chunk_rows_ * chunks;
    return row_bytes_ == 0 ? 1 : std::max<std::uint64_t>(1, (chunks << 20) / row_bytes_);
}

namespace {

// Where floats go as halves: the chunks' first row (for messages) and width.
struct half_rows {
    bool on = false;
    std::uint64_t first_row = 0, chunk_rows = 0, row_bytes = 0;
};

// Each chunk of `chunk_bytes` bytes as a zlib stream at `level` (rounded to
// halves first when asked), on every core; an exception inside (memory, a
// value beyond binary16) is carried out of the parallel region by
// parallel_row_blocks.
std::vector<std::vector<unsigned char>> compress_chunks(const std::vector<const unsigned char*>& chunks,
                                                        std::size_t chunk_bytes, int level,
                                                        const half_rows& halves = {}) {
    std::vector<std::vector<unsigned char>> packed(chunks.size());
    const std::size_t stored_bytes = halves.on ? chunk_bytes / 2 : chunk_bytes;
    parallel_row_blocks(chunks.size(), 1, [&](std::size_t begin, std::size_t end) {
        compressor c = make_compressor(level);
        const std::size_t bound = libdeflate_zlib_compress_bound(c.get(), stored_bytes);
        std::vector<unsigned char> narrowed;
        for (std::size_t i = begin; i < end; ++i) {
            const unsigned char* source = chunks[i];
            if (halves.on) {
                narrow_rows(source, chunk_bytes, halves.row_bytes,
                            halves.first_row + i * halves.chunk_rows, narrowed);
                source = narrowed.data();
            }
            packed[i].resize(bound);
            const std::size_t size =
                libdeflate_zlib_compress(c.get(), source, stored_bytes, packed[i].data(), bound);
            if (size == 0) throw std::bad_alloc();  // cannot happen with the bound
            packed[i].resize(size);
        }
    });
    return packed;
}

}  // namespace

std::vector<std::vector<unsigned char>> deflate_row_chunks(const void* data, std::uint64_t rows,
                                                           std::uint64_t row_bytes,
                                                           std::uint64_t chunk_rows, int level,
                                                           bool halves) {
    if (rows == 0 || row_bytes == 0 || chunk_rows == 0) return {};
    const std::size_t chunk_bytes = checked_product(chunk_rows, row_bytes, matrix_overflow_message);
    const auto* src = static_cast<const unsigned char*>(data);
    const std::uint64_t whole = rows / chunk_rows, rest = rows % chunk_rows;
    std::vector<const unsigned char*> chunks;
    for (std::uint64_t c = 0; c < whole; ++c) chunks.push_back(src + c * chunk_bytes);
    std::vector<unsigned char> padded;
    if (rest > 0) {
        padded.assign(chunk_bytes, 0);
        std::memcpy(padded.data(), src + whole * chunk_bytes, rest * row_bytes);
        chunks.push_back(padded.data());
    }
    return compress_chunks(chunks, chunk_bytes, level, {halves, 0, chunk_rows, row_bytes});
}

void row_chunk_writer::append_packed(const std::vector<std::vector<unsigned char>>& chunks,
                                     std::uint64_t rows) {
    if (rows == 0 && chunks.empty()) return;
    if (direct_ && pending_rows_ == 0) flush_queue();
    if (!direct_ || pending_rows_ != 0 || next_row_ != next_chunk_row_ || rows > rows_ - next_row_ ||
        chunks.size() != (rows + chunk_rows_ - 1) / chunk_rows_ ||
        (rows % chunk_rows_ != 0 && next_row_ + rows != rows_))
        throw std::logic_error("append_packed: chunks do not continue the dataset at a chunk boundary");
    for (const std::vector<unsigned char>& packed : chunks) {
        const hsize_t offset[2] = {next_chunk_row_, 0};
        check_status(H5Dwrite_chunk(dataset_, H5P_DEFAULT, 0, offset, packed.size(), packed.data()),
                     "H5Dwrite_chunk");
        next_chunk_row_ += chunk_rows_;
    }
    next_row_ += rows;
}

void row_chunk_writer::flush(std::vector<const unsigned char*>& chunks) {
    if (chunks.empty()) return;
    // Chunks are compressed in file order by whichever thread is free, and
    // written in that order by whichever thread finds the next one ready and
    // the library free (HDF5 one thread at a time; the calling thread holds
    // the interpreter lock, so no other caller enters it meanwhile): the
    // writes overlap the compressing of later chunks instead of following all
    // of it, and each compressed chunk is freed once written. The file is the
    // same whatever the thread count: chunks land in file order.
    const std::size_t n = chunks.size();
    const std::uint64_t first_row = next_chunk_row_;  // of chunks[0]; the writes move next_chunk_row_
    const std::size_t stored_bytes = halves_ ? chunk_bytes_ / 2 : chunk_bytes_;
    std::vector<std::vector<unsigned char>> packed(n);
    const std::unique_ptr<std::atomic<bool>[]> ready(new std::atomic<bool>[n]);
    for (std::size_t i = 0; i < n; ++i) ready[i].store(false, std::memory_order_relaxed);
    std::atomic<std::size_t> next_to_compress{0};
    std::atomic<bool> stop{false};
    std::mutex library;
    std::size_t next_to_write = 0;  // under `library`
    const auto write_ready = [&] {  // under `library`
        while (next_to_write < n && ready[next_to_write].load(std::memory_order_acquire)) {
            const std::vector<unsigned char>& bytes = packed[next_to_write];
            const hsize_t offset[2] = {next_chunk_row_, 0};
            check_status(H5Dwrite_chunk(dataset_, H5P_DEFAULT, 0, offset, bytes.size(), bytes.data()),
                         "H5Dwrite_chunk");
            next_chunk_row_ += chunk_rows_;
            std::vector<unsigned char>().swap(packed[next_to_write]);
            ++next_to_write;
        }
    };
    // Each block is one thread's turn: chunks until none is left.
    parallel_row_blocks(std::min<std::size_t>(n, thread_count()), 0, [&](std::size_t, std::size_t) {
        try {
            {
                const std::lock_guard<std::mutex> hold(library);
                h5::library_start();  // error reports are per thread in a thread-safe HDF5
            }
            compressor c = make_compressor(level_);
            const std::size_t bound = libdeflate_zlib_compress_bound(c.get(), stored_bytes);
            std::vector<unsigned char> narrowed;
            for (;;) {
                if (stop.load(std::memory_order_relaxed)) return;
                const std::size_t i = next_to_compress.fetch_add(1, std::memory_order_relaxed);
                if (i >= n) return;
                const unsigned char* source = chunks[i];
                if (halves_) {
                    narrow_rows(source, chunk_bytes_, row_bytes_, first_row + i * chunk_rows_, narrowed);
                    source = narrowed.data();
                }
                std::vector<unsigned char> out(bound);
                const std::size_t size =
                    libdeflate_zlib_compress(c.get(), source, stored_bytes, out.data(), bound);
                if (size == 0) throw std::bad_alloc();  // cannot happen with the bound
                out.resize(size);
                // Published by `ready[i]`: the writer touches `packed[i]` only after it.
                packed[i] = std::move(out);
                ready[i].store(true, std::memory_order_release);
                const std::unique_lock<std::mutex> writer(library, std::try_to_lock);
                if (writer.owns_lock()) write_ready();
            }
        } catch (...) {
            stop = true;
            throw;
        }
    });
    const std::lock_guard<std::mutex> hold(library);
    write_ready();
    if (next_to_write != n) throw std::logic_error("flush: a compressed chunk was not written");
    chunks.clear();
}

void write_row_chunked(hid_t dataset_id, hid_t mem_type, const void* data, std::uint64_t rows,
                       std::uint64_t row_bytes, progress* p) {
    if (rows == 0 || row_bytes == 0) return;
    row_chunk_writer writer(dataset_id, mem_type);
    const auto* src = static_cast<const unsigned char*>(data);
    const std::uint64_t batch = writer.batch_rows();
    for (std::uint64_t row = 0; row < rows; row += batch) {
        const std::uint64_t count = std::min(batch, rows - row);
        writer.append(src + row * row_bytes, count);
        if (p) p->advance(count * row_bytes);
    }
    writer.finish();
}

bool read_row_chunks(hid_t dataset_id, hid_t mem_type, void* out, std::uint64_t rows,
                     std::uint64_t row_bytes, progress* p) {
    if (rows == 0 || row_bytes == 0) return true;
    const chunk_layout layout = inspect(dataset_id, mem_type, row_bytes);
    if (!direct_reads(layout)) return false;
    const std::uint64_t chunk_rows = layout.chunk_rows;
    const std::uint64_t chunk_bytes = chunk_rows * row_bytes;
    const std::uint64_t n_chunks = (rows + chunk_rows - 1) / chunk_rows;
    auto* dst = static_cast<unsigned char*>(out);

    // The chunks go in steps of chunks_per_step (about 32 MiB), with progress
    // reported on this thread between steps. Within a step every thread takes
    // a run of chunks and, for each, has HDF5 move the stored bytes (one thread
    // at a time: the library is not thread-safe, and the calling thread holds
    // the interpreter lock, so no other caller enters it meanwhile) and
    // inflates them straight into the caller's rows (the last, partial chunk
    // through a scratch buffer) while the other threads read or inflate
    // theirs: reading overlaps inflating instead of preceding it. The next
    // step is posted before this thread joins the current one, so that
    // threads done with their share of a step go on with the next instead of
    // waiting for the step's slowest chunk.
    std::mutex library;
    std::atomic<bool> failed{false};
    const auto read_chunks = [&](std::uint64_t c0, std::size_t begin, std::size_t end) {
        decompressor d = make_decompressor();
        std::vector<unsigned char> stored, scratch, halves;
        {
            // Error reports are per thread in a thread-safe HDF5 build.
            const std::lock_guard<std::mutex> hold(library);
            h5::library_start();
        }
        for (std::size_t i = begin; i < end && !failed.load(std::memory_order_relaxed); ++i) {
            const std::uint64_t first_row = (c0 + i) * chunk_rows;
            std::uint32_t mask = 0;
            {
                const std::lock_guard<std::mutex> hold(library);
                const hsize_t offset[2] = {first_row, 0};
                hsize_t size = 0;
                if (H5Dget_chunk_storage_size(dataset_id, offset, &size) < 0 || size == 0 ||
                    size > 2 * chunk_bytes + 1024) {
                    H5Eclear2(H5E_DEFAULT);
                    failed = true;  // missing chunk (fill value) or implausible size
                    return;
                }
                stored.resize(size);
                if (H5Dread_chunk(dataset_id, H5P_DEFAULT, offset, &mask, stored.data()) < 0) {
                    H5Eclear2(H5E_DEFAULT);
                    failed = true;
                    return;
                }
            }
            const std::uint64_t valid = std::min(chunk_rows, rows - first_row);
            unsigned char* const rows_dst = dst + first_row * row_bytes;
            unsigned char* target = rows_dst;
            if (valid < chunk_rows) {
                scratch.resize(chunk_bytes);
                target = scratch.data();
            }
            if (!unpack_chunk(layout, d.get(), stored, mask, target, chunk_bytes, halves)) {
                failed = true;
                return;
            }
            if (target != rows_dst) std::memcpy(rows_dst, target, valid * row_bytes);
        }
    };
    // One step: its first chunk and the blocks over its chunks.
    struct step {
        std::uint64_t first;
        std::size_t count;
        const decltype(read_chunks)* read;
        void operator()(std::size_t begin, std::size_t end) const { (*read)(first, begin, end); }
    };
    const auto step_at = [&](std::uint64_t c0) {
        return step{c0,
                    static_cast<std::size_t>(std::min<std::uint64_t>(chunks_per_step, n_chunks - c0)),
                    &read_chunks};
    };
    // Two steps in flight: the one joined and the one after it, posted
    // first. Their bodies stay in place while their blocks may run.
    step steps[2] = {step_at(0), step{}};
    std::optional<background_row_blocks<step>> in_flight[2];
    in_flight[0].emplace(steps[0].count, 1, steps[0]);
    for (std::size_t now = 0;; now ^= 1) {
        const step& current = steps[now];
        const std::uint64_t after = current.first + current.count;
        if (after < n_chunks && !failed) {
            steps[now ^ 1] = step_at(after);
            in_flight[now ^ 1].emplace(steps[now ^ 1].count, 1, steps[now ^ 1]);
        }
        in_flight[now]->join();
        in_flight[now].reset();
        if (failed) return false;
        if (p) {
            const std::uint64_t first = current.first * chunk_rows;
            p->advance((std::min(rows, first + current.count * chunk_rows) - first) * row_bytes);
        }
        if (!in_flight[now ^ 1]) break;
    }
    return true;
}

dataset create_row_chunked(hid_t loc, const char* name, hid_t file_type, std::uint64_t rows,
                           std::uint64_t cols, std::uint64_t row_bytes) {
    const hsize_t dims[2] = {rows, cols};
    const hsize_t chunk[2] = {chunk_rows_for(rows, row_bytes), cols};
    dataspace space(H5Screate_simple(2, dims, nullptr), "H5Screate_simple");
    plist dcpl = deflate_chunked(2, chunk);
    return dataset(H5Dcreate2(loc, name, file_type, space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT),
                   "H5Dcreate2");
}

}  // namespace sonivex::h5
