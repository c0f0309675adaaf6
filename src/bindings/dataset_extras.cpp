// SAMDataset members that depend on other subsystems; filled in as they land.
#include "dataset_binding.hpp"

namespace sonivex::bindings {

void bind_dataset_construction(dataset_class& cls) { (void) cls; }
void bind_dataset_processing(dataset_class& cls) { (void) cls; }
void bind_dataset_storage(dataset_class& cls) { (void) cls; }

}  // namespace sonivex::bindings
