// Python face of sam_scan: SAMScan.
#include "bindings.hpp"

namespace sonivex::bindings {

void bind_scan(nb::module_& m) { (void) m; }

}  // namespace sonivex::bindings
