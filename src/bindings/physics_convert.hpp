// The cubes' physics as the bindings take and give it: a tuple of per-cube
// sample rates (MHz), time origins (ns) and header JSON strings.
#pragma once

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "sonivex/io/h5samd.hpp"

namespace sonivex::bindings {

using physics_tuple = std::tuple<std::vector<double>, std::vector<double>, std::vector<std::string>>;

#define SONIVEX_PHYSICS_TYPE                                                   \
    "tuple[collections.abc.Sequence[float], collections.abc.Sequence[float], " \
    "collections.abc.Sequence[str]]"

inline std::optional<dataset_physics> physics_from(std::optional<physics_tuple> t) {
    if (!t) return std::nullopt;
    return dataset_physics{std::move(std::get<0>(*t)), std::move(std::get<1>(*t)),
                           std::move(std::get<2>(*t))};
}

inline const dataset_physics* physics_pointer(const std::optional<dataset_physics>& p) {
    return p ? &*p : nullptr;
}

}  // namespace sonivex::bindings
