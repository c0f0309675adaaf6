/*
 * Hashes a header's fields into one 64-bit number and computes the time axis of an A-scan.
 * stable_hash reduces each field to 64 bits with the hash_of overload for its type, where strings
 * and non-zero doubles go through MurmurHash64A, and folds the results together in field order.
 * time() reads only scanlen, tzero and samplerate and shares nothing with the hashing.
 */
#include "sonivex/header.hpp"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

namespace sonivex {

std::uint64_t murmur_hash64a(const void* bytes, std::size_t len, std::uint64_t seed) {
    constexpr std::uint64_t m = 0xc6a4a7935bd1e995ULL;
    constexpr int r = 47;
    const auto* p = static_cast<const unsigned char*>(bytes);
    std::uint64_t h = seed ^ (len * m);
    const std::size_t blocks = len / 8;
    for (std::size_t i = 0; i < blocks; ++i) {
        std::uint64_t k;
        // memcpy allows the 8 bytes to be read from an unaligned address.
        std::memcpy(&k, p + 8 * i, 8);  // little-endian host
        k *= m;
        k ^= k >> r;
        k *= m;
        h ^= k;
        h *= m;
    }
    const unsigned char* tail = p + 8 * blocks;
    // The cases fall through to take in the remaining bytes: length 11 leaves 3, so case 3 mixes
    // tail[2], tail[1] and tail[0]. A multiple of 8 matches no case and skips the extra
    // multiplication.
    switch (len & 7) {
        case 7:
            h ^= std::uint64_t(tail[6]) << 48;
            [[fallthrough]];
        case 6:
            h ^= std::uint64_t(tail[5]) << 40;
            [[fallthrough]];
        case 5:
            h ^= std::uint64_t(tail[4]) << 32;
            [[fallthrough]];
        case 4:
            h ^= std::uint64_t(tail[3]) << 24;
            [[fallthrough]];
        case 3:
            h ^= std::uint64_t(tail[2]) << 16;
            [[fallthrough]];
        case 2:
            h ^= std::uint64_t(tail[1]) << 8;
            [[fallthrough]];
        case 1:
            h ^= std::uint64_t(tail[0]);
            h *= m;
    }
    h ^= h >> r;
    h *= m;
    h ^= h >> r;
    return h;
}

namespace {

// The shifted copies of h make the result depend on order, so reordering the fields changes every
// hash.
void combine(std::uint64_t& h, std::uint64_t v) { h ^= v + 0x9e3779b9ULL + (h << 6) + (h >> 2); }

std::uint64_t hash_of(std::int64_t v) { return static_cast<std::uint64_t>(v); }
std::uint64_t hash_of(bool v) { return v ? 1 : 0; }
std::uint64_t hash_of(double v) {
    if (v == 0.0) return 0;  // +0.0 and -0.0 hash alike
    return murmur_hash64a(&v, sizeof v);
}
// Hashes size() bytes, so embedded zero bytes count too.
std::uint64_t hash_of(const std::string& s) { return murmur_hash64a(s.data(), s.size()); }

}  // namespace

std::uint64_t sam_header::stable_hash() const {
    std::uint64_t h = 0;
    for_each_header_field([&](const auto& field) { combine(h, hash_of(this->*field.member)); });
    for (const auto& [key, value] : extra) {
        combine(h, hash_of(key));
        combine(h, std::visit([](const auto& v) { return hash_of(v); }, value));
    }
    return h;
}

std::vector<double> sam_header::time(std::int64_t start, std::int64_t end) const {
    // An end below start means "up to scanlen": start 10, end -1 and scanlen 512 give 502 values.
    // An end equal to start gives an empty axis, as does a start beyond scanlen.
    if (end < start) end = scanlen;
    // end - start can exceed int64 (start = -2^62, end = 2^62).
    const __int128 n = static_cast<__int128>(end) - start;
    std::vector<double> axis;
    if (n <= 0) return axis;
    if (n > static_cast<__int128>(axis.max_size()))
        throw std::overflow_error("time: a range of " + std::to_string(static_cast<std::uint64_t>(n)) +
                                  " samples is too large");
    axis.resize(static_cast<std::size_t>(n));
    // Element i is the time of sample start + i (divide, then multiply).
    const double t0 = static_cast<double>(tzero);
    // start + i stays below end, so the sum cannot overflow. With tzero 2 and samplerate 100000,
    // sample 100 lies at 2 + 0.001 * 1000 = 3.
    for (std::int64_t i = 0; i < n; ++i)
        axis[static_cast<std::size_t>(i)] = t0 + static_cast<double>(start + i) / samplerate * 1000.0;
    return axis;
}

}  // namespace sonivex
