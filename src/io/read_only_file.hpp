// Files opened for reading, each remembering what it was when opened.
#pragma once

#include <string>
#include <type_traits>

#include "io/hdf5_util.hpp"
#include "sonivex/io/file_identity.hpp"

namespace sonivex::h5 {

struct read_only_file {
    file handle;
    file_identity identity;  // of the open descriptor, taken when it was opened

    hid_t get() const noexcept { return handle.get(); }
    // Throws file_changed_error(context, remedy) when the open file's size or
    // times differ from those it was opened with (it was written to since).
    void require_unchanged(const std::string& context,
                           const std::string& remedy = "open it again") const;

    // Runs `read` between two such checks, so that nothing read from a file
    // changed before or during the read is returned; a read that fails on a
    // changed file reports the change rather than what it tripped over.
    template <class Read>
    std::invoke_result_t<Read&> read_unchanged(const std::string& context, Read&& read) const {
        require_unchanged(context);
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<Read&>>) {
                read();
                require_unchanged(context);
            } else {
                auto result = read();
                require_unchanged(context);
                return result;
            }
        } catch (const file_changed_error&) {
            throw;
        } catch (...) {
            require_unchanged(context);
            throw;
        }
    }
};

// Every reader opens files through this: a file driver like HDF5's default
// one, except that two opens of one file share HDF5's cached state only while
// the file is unchanged. A file rewritten in place under an open reader is
// therefore opened afresh, instead of through the stale state of the first open.
read_only_file open_read_only(const std::string& path);

}  // namespace sonivex::h5
