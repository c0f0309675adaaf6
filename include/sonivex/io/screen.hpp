// A walk over everything an HDF5 file declares, for screening files that may
// be hostile before the readers meet them.
#pragma once

#include <cstdint>
#include <string>

namespace sonivex {

struct screen_limits {
    // Datasets of at most this many bytes (in memory) are read whole; larger
    // ones have their storage checked chunk by chunk without being read.
    std::uint64_t read_bytes = std::uint64_t{16} << 20;
    // An attribute larger than this is a problem in itself.
    std::uint64_t attribute_bytes = std::uint64_t{64} << 20;
};

// Visits every object reachable from the root group (groups, datasets, named
// types), decodes and reads every attribute, reads every small dataset whole,
// and checks that every allocated chunk, and the storage of every contiguous
// dataset, lies inside the file. Nothing is returned for a file that passes;
// a problem is std::runtime_error "screen_file(<path>): <what>". A crash or
// endless loop inside the HDF5 library on a corrupt file happens here as it
// would in the readers: call it in a process that may die.
void screen_file(const std::string& path, const screen_limits& limits = {});

}  // namespace sonivex
