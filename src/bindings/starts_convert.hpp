// Start indices as Python hands them over: an int32 NumPy array (copied in one
// go) or any sequence of ints, each converted to int32 with a range check.
// Arrays of other integer dtypes take the element-wise path, so out-of-range
// values are refused instead of being wrapped by a dtype cast.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "numpy_convert.hpp"

namespace sonivex::bindings {

struct int32_sequence {
    std::vector<std::int32_t> values;
};

inline std::optional<std::vector<std::int32_t>> starts_from_python(std::optional<int32_sequence>&& s) {
    if (!s) return std::nullopt;
    return std::move(s->values);
}

}  // namespace sonivex::bindings

namespace nanobind::detail {

template <>
struct type_caster<sonivex::bindings::int32_sequence> {
    NB_TYPE_CASTER(sonivex::bindings::int32_sequence,
                   const_name("numpy.typing.NDArray[numpy.int32] | collections.abc.Sequence[int]"))

    bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept {
        using array_t = sonivex::bindings::input_vector<std::int32_t>;
        make_caster<array_t> array;
        if (array.from_python(src, flags & ~(uint8_t)cast_flags::convert, cleanup)) {
            const array_t& a = array.value;
            try {
                value.values.assign(a.data(), a.data() + a.shape(0));
            } catch (...) {
                return false;
            }
            return true;
        }
        make_caster<std::vector<std::int32_t>> sequence;
        if (!sequence.from_python(src, flags, cleanup)) return false;
        value.values = std::move(sequence.value);
        return true;
    }
};

}  // namespace nanobind::detail
