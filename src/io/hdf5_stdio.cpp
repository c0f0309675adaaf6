// The streams that the module's copy of Debian's static HDF5 writes its
// messages to in place of stdout and stderr (cmake/hdf5.cmake). Set before
// any other constructor of the module runs, so before any HDF5 call.
#include <cstdio>

extern "C" {
__attribute__((visibility("hidden"))) std::FILE* sonivex_hdf5_stdout = nullptr;
__attribute__((visibility("hidden"))) std::FILE* sonivex_hdf5_stderr = nullptr;
}

namespace {
__attribute__((constructor(101))) void take_standard_streams() {
    sonivex_hdf5_stdout = stdout;
    sonivex_hdf5_stderr = stderr;
}
}  // namespace
