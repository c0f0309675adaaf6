// Shared by the pickling sections of the class bindings (pickle, copy.copy and
// copy.deepcopy go through __getstate__ / __setstate__).
//
// A state is a tuple whose first item is the version of its layout, so that a
// later layout can still read the states pickled today.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <stdexcept>
#include <string>

#include "checked_cast.hpp"

namespace sonivex::bindings {

namespace nb = nanobind;

inline constexpr const char* getstate_sig = "def __getstate__(self) -> tuple[object, ...]";
inline constexpr const char* setstate_sig =
    "def __setstate__(self, state: tuple[object, ...], /) -> None";

// Refuses a state of another version or length before any of it is read.
inline void require_state(const nb::tuple& state, int version, std::size_t items,
                          const char* class_name) {
    if (state.size() != items || !PyLong_CheckExact(state[0].ptr()) ||
        !state[0].equal(nb::int_(version)))
        throw std::invalid_argument(
            std::string(class_name) + ".__setstate__: not a state of this version (expected " +
            std::to_string(items) + " items, version " + std::to_string(version) + ")");
}

// What item `index` of a `class_name` state is called in error messages.
inline std::string state_item(const char* class_name, std::size_t index, const char* field) {
    return std::string(class_name) + ".__setstate__: item " + std::to_string(index) + " (" + field + ")";
}

// An object of a bound class held in a state (not None).
template <class T>
const T& state_object(nb::handle value, const std::string& what, const char* expected) {
    if (!nb::isinstance<T>(value)) throw_wrong_type(value, what, expected);
    return nb::cast<const T&>(value);
}

}  // namespace sonivex::bindings
