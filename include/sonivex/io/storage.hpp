// How the datasets of an HDF5 file are stored: shapes, types, chunking,
// filters and sizes, for tools that describe a file without reading it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sonivex {

struct stored_dataset {
    std::string name;  // link name in the root group
    std::vector<std::uint64_t> shape;  // empty for a scalar
    std::string type;  // "int8", "float32", ..., "string", or "other"
    std::uint64_t element_bytes = 0;  // bytes of one element as stored
    std::vector<std::uint64_t> chunks;  // empty unless chunked
    std::vector<std::string> filters;  // e.g. "deflate 3", "shuffle", in pipeline order
    std::uint64_t stored_bytes = 0;  // allocated on disk (compressed)
};

// Every dataset linked from the root group, in name order; groups and other
// objects are skipped. Reads only metadata. HDF5 failures are
// std::runtime_error "describe_storage(<path>): <detail>".
std::vector<stored_dataset> describe_storage(const std::string& path);

}  // namespace sonivex
