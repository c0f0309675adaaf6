// Python face of sam_dataset: SAMDataset.
#include "bindings.hpp"

namespace sonivex::bindings {

void bind_dataset(nb::module_& m) { (void) m; }

}  // namespace sonivex::bindings
