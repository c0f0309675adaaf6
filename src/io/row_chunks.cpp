// Direct chunk I/O for matrices stored with the row-chunk rule.
#include "io/row_chunks.hpp"

#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "io/hdf5_util.hpp"

namespace sonivex::h5 {

namespace {

// zlib's stream sizes are 32-bit; larger chunks take the library path.
constexpr std::uint64_t max_direct_chunk = 0xFFFFFFFFull >> 1;

// Inflates one zlib stream into exactly `expected` bytes at `dst`.
bool inflate_exact(const unsigned char* src, std::uint64_t size, unsigned char* dst,
                   std::uint64_t expected) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    z.next_in = const_cast<unsigned char*>(src);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = dst;
    z.avail_out = static_cast<uInt>(expected);
    const int rc = inflate(&z, Z_FINISH);
    const bool ok = rc == Z_STREAM_END && z.total_out == expected;
    inflateEnd(&z);
    return ok;
}

}  // namespace

void advise_huge_pages(void* p, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t huge = std::uintptr_t{1} << 21;
    if (bytes < 2 * huge) return;
    const auto begin = (reinterpret_cast<std::uintptr_t>(p) + huge - 1) & ~(huge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(huge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void) p;
    (void) bytes;
#endif
}

void write_row_chunks(hid_t dataset_id, hid_t mem_type, const void* data, std::uint64_t rows,
                      std::uint64_t row_bytes, std::uint64_t chunk_rows, int level) {
    if (rows == 0 || row_bytes == 0) return;
    const std::uint64_t chunk_bytes = chunk_rows * row_bytes;
    const auto* src = static_cast<const unsigned char*>(data);
    if (chunk_bytes > max_direct_chunk) {
        check_status(H5Dwrite(dataset_id, mem_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data), "H5Dwrite");
        return;
    }
    std::vector<unsigned char> packed(compressBound(static_cast<uLong>(chunk_bytes)));
    std::vector<unsigned char> tail;  // zero-padded last chunk
    for (std::uint64_t first = 0; first < rows; first += chunk_rows) {
        const std::uint64_t count = std::min(chunk_rows, rows - first);
        const unsigned char* chunk = src + first * row_bytes;
        if (count < chunk_rows) {
            tail.assign(chunk_bytes, 0);
            std::memcpy(tail.data(), chunk, count * row_bytes);
            chunk = tail.data();
        }
        uLongf packed_size = static_cast<uLongf>(packed.size());
        const int rc = compress2(packed.data(), &packed_size, chunk, static_cast<uLong>(chunk_bytes), level);
        if (rc == Z_MEM_ERROR) throw std::bad_alloc();
        if (rc != Z_OK) throw hdf5_error("compress2", "deflate failed");
        const hsize_t offset[2] = {first, 0};
        check_status(H5Dwrite_chunk(dataset_id, H5P_DEFAULT, 0, offset, packed_size, packed.data()),
                     "H5Dwrite_chunk");
    }
}

bool read_row_chunks(hid_t dataset_id, hid_t mem_type, void* out, std::uint64_t rows,
                     std::uint64_t row_bytes) {
    if (rows == 0 || row_bytes == 0) return true;
    plist dcpl(H5Dget_create_plist(dataset_id), "H5Dget_create_plist");
    if (H5Pget_layout(dcpl.get()) != H5D_CHUNKED) return false;
    hsize_t chunk[2] = {0, 0};
    if (H5Pget_chunk(dcpl.get(), 2, chunk) != 2 || chunk[0] == 0) return false;
    {
        datatype ftype(H5Dget_type(dataset_id), "H5Dget_type");
        if (H5Tequal(ftype.get(), mem_type) <= 0 || H5Tget_size(ftype.get()) * chunk[1] != row_bytes)
            return false;
    }
    const int filters = H5Pget_nfilters(dcpl.get());
    bool deflated = false;
    if (filters == 1) {
        unsigned flags = 0, config = 0;
        std::size_t nvalues = 0;
        deflated = H5Pget_filter2(dcpl.get(), 0, &flags, &nvalues, nullptr, 0, nullptr, &config) ==
                   H5Z_FILTER_DEFLATE;
        if (!deflated) return false;
    } else if (filters != 0) {
        return false;
    }
    const std::uint64_t chunk_rows = chunk[0];
    if (chunk_rows > max_direct_chunk / row_bytes) return false;
    const std::uint64_t chunk_bytes = chunk_rows * row_bytes;
    const std::uint64_t max_stored =
        deflated ? compressBound(static_cast<uLong>(chunk_bytes)) : chunk_bytes;

    auto* dst = static_cast<unsigned char*>(out);
    std::vector<unsigned char> stored;
    std::vector<unsigned char> tail;
    for (std::uint64_t first = 0; first < rows; first += chunk_rows) {
        const hsize_t offset[2] = {first, 0};
        hsize_t size = 0;
        if (H5Dget_chunk_storage_size(dataset_id, offset, &size) < 0 || size == 0 ||
            size > max_stored) {
            H5Eclear2(H5E_DEFAULT);
            return false;  // missing chunk (fill value) or implausible size
        }
        if (stored.size() < size) stored.resize(size);
        std::uint32_t mask = 0;
        if (H5Dread_chunk(dataset_id, H5P_DEFAULT, offset, &mask, stored.data()) < 0) {
            H5Eclear2(H5E_DEFAULT);
            return false;
        }
        const std::uint64_t count = std::min(chunk_rows, rows - first);
        unsigned char* target = dst + first * row_bytes;
        if (count < chunk_rows) {
            tail.resize(chunk_bytes);
            target = tail.data();
        }
        if (deflated && (mask & 1u) == 0) {
            if (!inflate_exact(stored.data(), size, target, chunk_bytes)) return false;
        } else {
            if (size != chunk_bytes) return false;
            std::memcpy(target, stored.data(), chunk_bytes);
        }
        if (target != dst + first * row_bytes)
            std::memcpy(dst + first * row_bytes, target, count * row_bytes);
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

void write_row_chunked(hid_t dataset_id, hid_t mem_type, const void* data, std::uint64_t rows,
                       std::uint64_t cols, std::uint64_t row_bytes) {
    write_row_chunks(dataset_id, mem_type, data, rows, row_bytes, chunk_rows_for(rows, row_bytes),
                     static_cast<int>(deflate_level));
}

}  // namespace sonivex::h5
