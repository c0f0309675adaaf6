// Functions of the _sonivex.preprocessing submodule.
#include "bindings.hpp"

namespace sonivex::bindings {

void bind_preprocessing(nb::module_& m) { (void) m; }

}  // namespace sonivex::bindings
