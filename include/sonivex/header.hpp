// Acquisition metadata of one SAM scan.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sonivex {

// Kind order matters for hashing and equality: integer, real, boolean, string.
using extra_value = std::variant<std::int64_t, double, bool, std::string>;
// std::string orders keys byte-wise (unsigned bytes, shorter prefix first).
using extra_map = std::map<std::string, extra_value>;

struct sam_header {
    std::int64_t scanspline = 0;
    std::int64_t nlines = 0;
    std::int64_t scanlen = 0;
    double samplerate = 0.0;  // MHz
    std::int64_t tzero = 0;   // ns
    double resolution = 0.0;  // um per pixel
    bool interpolated = false;
    bool quality = true;
    std::string mode;
    std::string transducer_in;
    std::string transducer_through;
    std::string cellid;
    std::int64_t downsample_factor = 1;
    extra_map extra;

    // Stable 64-bit hash of every field; independent of process and Python.
    std::uint64_t stable_hash() const;

    // Time in ns of samples start .. end-1 (end < start selects scanlen).
    std::vector<double> time(std::int64_t start = 0, std::int64_t end = -1) const;

    bool operator==(const sam_header& other) const;
};

// MurmurHash64A with the module's fixed seed, over raw bytes.
std::uint64_t murmur_hash64a(const void* bytes, std::size_t len,
                             std::uint64_t seed = 0xc70f6907ULL);

}  // namespace sonivex
