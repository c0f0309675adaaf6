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

namespace sonivex::bindings {

namespace nb = nanobind;

inline constexpr const char* getstate_sig = "def __getstate__(self) -> tuple[object, ...]";
inline constexpr const char* setstate_sig =
    "def __setstate__(self, state: tuple[object, ...], /) -> None";

// Refuses a state of another version or length before any of it is read.
inline void require_state(const nb::tuple& state, int version, std::size_t items,
                          const char* class_name) {
    if (state.size() != items || !nb::isinstance<nb::int_>(state[0]) ||
        nb::cast<int>(state[0]) != version)
        throw std::invalid_argument(std::string(class_name) +
                                    ".__setstate__: not a state of this version (expected " +
                                    std::to_string(items) + " items, version " +
                                    std::to_string(version) + ")");
}

}  // namespace sonivex::bindings
