// Crash-safe replacement of an output file. Everything is written to a fresh
// temporary file next to the target, which is renamed over the target only
// after it was completely written, closed and synced; on failure the temporary
// file is removed and whatever was at the target stays as it was. Readers that
// still have the old file open keep reading the old contents (its inode lives
// on until they close it).
//
// The temporary file is written through a small POSIX file driver that never
// reports a failed write to HDF5: the first error (disk full, file size limit,
// I/O error) is remembered and reported by commit(). HDF5 1.10 cannot close a
// file after a failed write (the half-closed file crashes the library when it
// shuts down), so the failure must not reach it.
#pragma once

#include <string>

#include "io/hdf5_util.hpp"
#include "sonivex/progress.hpp"

namespace sonivex::h5 {

// File access properties for reading with the same driver (see
// read_only_file.hpp): without a write ever made, it reads like HDF5's own.
plist reading_access();

class safe_output {
public:
    // Only records the target; nothing on disk changes until create().
    explicit safe_output(std::string target);
    // Removes the temporary file unless commit() succeeded.
    ~safe_output();
    safe_output(const safe_output&) = delete;
    safe_output& operator=(const safe_output&) = delete;

    // A new, empty HDF5 file under a unique temporary name in the target's
    // directory (with the target's permission bits when the target exists),
    // held under an exclusive flock until the object is destroyed. Temporary
    // files of the same target that nobody holds (left by killed writers)
    // are removed first.
    // Throws std::system_error when the directory takes no new file.
    file create();

    // Closes `f` (which must have no open objects), reports a write that
    // failed on the way, syncs the file, renames it over the target and syncs
    // the directory. Throws hdf5_error or std::system_error; the target is
    // untouched unless the rename happened. Syncing a large file can take
    // seconds on a slow disk, so it runs 8 MiB at a time with `p`'s check
    // (when given) before and between steps: stopping there still leaves the
    // target as it was.
    void commit(file& f, const progress* p = nullptr);

    // Called inside a catch block instead of rethrow_hdf5_error: the same
    // conversion, with the temporary path in HDF5's text replaced by the target.
    [[noreturn]] void rethrow_error(const std::string& context) const;

private:
    std::string target_;  // as given, for messages
    std::string final_path_;  // where the result goes (symbolic link resolved)
    std::string temp_;
    int lock_fd_ = -1;  // holds the exclusive flock on temp_ (see create())
    int write_error_ = 0;  // first errno of a failed write, set by the driver
    bool committed_ = false;
};

}  // namespace sonivex::h5
