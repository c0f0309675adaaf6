// Functions of the _sonivex.io submodule.
#include "bindings.hpp"

namespace sonivex::bindings {

void bind_io(nb::module_& m) { (void) m; }

}  // namespace sonivex::bindings
