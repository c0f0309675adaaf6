// Compact, key-sorted JSON through Python's own json module.
#pragma once

#include <nanobind/nanobind.h>

namespace sonivex::bindings {

namespace nb = nanobind;

// json.dumps(obj, sort_keys=True, separators=(",", ":")); a failure of the
// import or of dumps propagates as the pending Python error.
inline nb::object json_dumps_sorted(nb::handle obj) {
    using namespace nb::literals;
    nb::object json = nb::module_::import_("json");
    return json.attr("dumps")(obj, "sort_keys"_a = true, "separators"_a = nb::make_tuple(",", ":"));
}

}  // namespace sonivex::bindings
