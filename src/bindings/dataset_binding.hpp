// Parts of SAMDataset's binding that live in their own units: construction
// from scans, preprocessing, and the .h5samd file form.
#pragma once

#include <nanobind/nanobind.h>

#include "sonivex/dataset.hpp"

namespace sonivex::bindings {

namespace nb = nanobind;
using dataset_class = nb::class_<sam_dataset>;

void bind_dataset_construction(dataset_class& cls);
void bind_dataset_processing(dataset_class& cls);
void bind_dataset_storage(dataset_class& cls);

}  // namespace sonivex::bindings
