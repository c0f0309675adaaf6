// Files opened for reading through the module's file driver.
#include "io/read_only_file.hpp"

#include <cerrno>
#include <system_error>

#include "io/safe_output.hpp"

namespace sonivex::h5 {

namespace {

// HDF5 keeps ownership of the descriptor behind `handle`, so it must not be closed here. Asking
// the descriptor rather than the path keeps the answer tied to the opened file even if the path is
// later replaced.
file_identity identity_of_open(hid_t file_id) {
    void* handle = nullptr;
    check_status(H5Fget_vfd_handle(file_id, H5P_DEFAULT, &handle), "H5Fget_vfd_handle");
    file_identity identity;
    if (!identity_of_descriptor(*static_cast<const int*>(handle), identity))
        throw std::system_error(errno, std::generic_category(), "fstat");
    return identity;
}

}  // namespace

read_only_file open_read_only(const std::string& path) {
    read_only_file f;
    const plist access = reading_access();
    f.handle = file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, access.get()), "H5Fopen");
    // If this throws, `f` goes out of scope and its handle closes the file.
    f.identity = identity_of_open(f.handle.get());
    return f;
}

void read_only_file::require_unchanged(const std::string& context, const std::string& remedy) const {
    if (identity_of_open(handle.get()) != identity) throw file_changed_error(context, remedy);
}

}  // namespace sonivex::h5
