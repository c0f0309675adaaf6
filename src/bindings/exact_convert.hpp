// Integer array arguments that accept arrays of another dtype only when the
// conversion loses nothing. NumPy's cast, which the binding library would
// apply, wraps int16 300 to int8 44, truncates 1.5 to 1 and turns NaN into 0.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <limits>
#include <type_traits>

#include "numpy_convert.hpp"

namespace sonivex::bindings {

// Throws std::invalid_argument unless every value of the array `source`
// converts to the integer type `target` (a NumPy dtype name, range lo..hi)
// exactly: booleans always do; integers when they lie in the range; floats
// when they are finite, integral and in the range. The message names the
// parameter, both dtypes and the first offending value:
// "<name>: cannot convert int16 to int8 exactly (first offending value: 300)".
void require_exact_conversion(nb::handle source, const char* target, std::int64_t lo, std::int64_t hi,
                              const char* name);

// An integer array argument (read-only, C-contiguous, CPU; `Extra` adds for
// example nb::ndim<2>). An array of element type T is viewed as it is; an
// array of another dtype is only recorded by the caster, and checked()
// converts it after require_exact_conversion.
template <class T, class... Extra>
struct exact_array {
    using array_type = nb::ndarray<const T, Extra..., nb::c_contig, nb::device::cpu>;
    array_type array;
    nb::object source;  // the caller's array when its dtype or layout differs

    array_type checked(const char* name) const {
        if (!source.is_valid()) return array;
        constexpr const char* target = std::is_same_v<T, std::int8_t> ? "int8" : "int64";
        require_exact_conversion(source, target, std::numeric_limits<T>::min(),
                                 std::numeric_limits<T>::max(), name);
        nb::object numpy = nb::module_::import_("numpy");
        nb::object converted = numpy.attr("ascontiguousarray")(source, nb::arg("dtype") = target);
        return nb::cast<array_type>(converted);
    }

private:
    static_assert(std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::int64_t>,
                  "exact_array knows the NumPy names of int8 and int64 only");
};

}  // namespace sonivex::bindings

namespace nanobind::detail {

template <class T, class... Extra>
struct type_caster<sonivex::bindings::exact_array<T, Extra...>> {
    using exact = sonivex::bindings::exact_array<T, Extra...>;
    using typed_caster = make_caster<typename exact::array_type>;
    // Any element type and memory layout, the same number of dimensions.
    using any_caster = make_caster<ndarray<ro, Extra..., device::cpu>>;

    // Shown like the plain array parameter it replaces.
    NB_TYPE_CASTER(exact, typed_caster::Name)

    bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept {
        typed_caster typed;
        if (typed.from_python(src, flags & ~(uint8_t)cast_flags::convert, cleanup)) {
            value.array = typed.value;
            value.source = object();
            return true;
        }
        if (!(flags & (uint8_t)cast_flags::convert)) return false;
        any_caster any;
        if (!any.from_python(src, flags & ~(uint8_t)cast_flags::convert, cleanup)) return false;
        value.array = {};
        value.source = borrow(src);
        return true;
    }
};

}  // namespace nanobind::detail
