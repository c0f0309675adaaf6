// Functions of the _sonivex.utils submodule.
#include "bindings.hpp"

namespace sonivex::bindings {

void bind_utils(nb::module_& m) { (void) m; }

}  // namespace sonivex::bindings
