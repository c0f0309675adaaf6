// What a file was when a reader opened it, so that a reader keeping it open
// can tell when it was rewritten underneath (copied over in place, truncated,
// appended to) and refuse to read on instead of decoding other data.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace sonivex {

// Device and inode name the file; size and modification time (nanoseconds)
// change with every write to it. The status-change time is left out: it also
// changes when the file is renamed over (its old name unlinked), after which
// the open file is intact and readers keep reading it. A rewrite that keeps the
// size and then restores the modification time goes unnoticed.
struct file_identity {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t mtime_ns = 0;
    friend bool operator==(const file_identity&, const file_identity&) = default;
};

// std::runtime_error "<context>: the file changed on disk since it was opened; <remedy>".
class file_changed_error : public std::runtime_error {
public:
    file_changed_error(const std::string& context, const std::string& remedy = "open it again");
};

// The identity of an open descriptor, from fstat; false (errno set) on failure.
bool identity_of_descriptor(int fd, file_identity& out) noexcept;

// The identity of the file `path` names now (links followed); std::system_error on failure.
file_identity identity_of_path(const std::string& path);

}  // namespace sonivex
