// Acquisition metadata of one SAM scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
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
    std::int64_t tzero = 0;  // ns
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

    // Field by field; reals compare as numbers (0.0 == -0.0, NaN differs from itself).
    bool operator==(const sam_header& other) const = default;
};

// One fixed field of the header: its name (attribute name in files, key of the
// JSON form, Python attribute) and its member.
template <class T>
struct header_field {
    using value_type = T;
    const char* name;
    T sam_header::*member;
    // Position among the fixed fields in files and in the JSON form, whose
    // order predates the member order.
    std::size_t record_position;
};

// Every fixed field once, in member order: the order of the constructor's
// parameters, the pickled state and the stable hash. `extra` is not a field;
// it follows the fixed fields everywhere.
inline constexpr std::tuple header_fields{
    header_field<std::int64_t>{"scanspline", &sam_header::scanspline, 0},
    header_field<std::int64_t>{"nlines", &sam_header::nlines, 1},
    header_field<std::int64_t>{"scanlen", &sam_header::scanlen, 3},
    header_field<double>{"samplerate", &sam_header::samplerate, 4},
    header_field<std::int64_t>{"tzero", &sam_header::tzero, 5},
    header_field<double>{"resolution", &sam_header::resolution, 7},
    header_field<bool>{"interpolated", &sam_header::interpolated, 2},
    header_field<bool>{"quality", &sam_header::quality, 6},
    header_field<std::string>{"mode", &sam_header::mode, 8},
    header_field<std::string>{"transducer_in", &sam_header::transducer_in, 9},
    header_field<std::string>{"transducer_through", &sam_header::transducer_through, 10},
    header_field<std::string>{"cellid", &sam_header::cellid, 11},
    header_field<std::int64_t>{"downsample_factor", &sam_header::downsample_factor, 12},
};
inline constexpr std::size_t header_field_count = std::tuple_size_v<decltype(header_fields)>;

// f(field) for every fixed field in member order.
template <class F>
constexpr void for_each_header_field(F&& f) {
    std::apply([&](const auto&... field) { (f(field), ...); }, header_fields);
}

// f(field) for every fixed field in record order (files, JSON form).
template <class F>
constexpr void for_each_header_field_in_record_order(F&& f) {
    [&]<std::size_t... P>(std::index_sequence<P...>) {
        (for_each_header_field([&](const auto& field) {
             if (field.record_position == P) f(field);
         }),
         ...);
    }
    (std::make_index_sequence<header_field_count>{});
}

// MurmurHash64A with the module's fixed seed, over raw bytes.
std::uint64_t murmur_hash64a(const void* bytes, std::size_t len, std::uint64_t seed = 0xc70f6907ULL);

}  // namespace sonivex
