// What a .h5sam file holds beyond plain datasets: the header group's
// attributes and the labels with their class names.
#pragma once

#include <hdf5.h>

#include <cstdint>

#include "io/hdf5_util.hpp"
#include "sonivex/header.hpp"
#include "sonivex/labels.hpp"

namespace sonivex::h5 {

// The fixed header fields in their record order, then `extra` by key, one
// scalar attribute each.
void write_header_attributes(hid_t group_id, const sam_header& header);
// The attributes of a header group: fixed fields converted to their types,
// any other name (but the legacy ones, ignored) into `extra`.
sam_header read_header_attributes(hid_t group_id);

// The header's strings and extra keys are stored as C strings (attribute
// values and names) and would be cut at an embedded NUL: throws
// std::invalid_argument "header <field> contains a NUL character" instead.
void require_storable_header(const sam_header& header);

// Labels of a file with `n` signals; default unlabeled labels when the file
// holds none.
sam_labels read_scan_labels(hid_t loc, std::uint64_t n);

}  // namespace sonivex::h5
