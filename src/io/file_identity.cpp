// File identities and the error of a file changed under its reader.
#include "sonivex/io/file_identity.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace sonivex {

namespace {

// Folds the modification time into one nanosecond count: 2 s and 5 ns become 2'000'000'005. The
// seconds are widened to 64 bits before the multiplication.
file_identity identity_of(const struct stat& st) {
    const auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim)};
}

}  // namespace

file_changed_error::file_changed_error(const std::string& context, const std::string& remedy)
    : std::runtime_error(context + ": the file changed on disk since it was opened; " + remedy) {}

bool identity_of_descriptor(int fd, file_identity& out) noexcept {
    struct stat st;
    // On failure `out` keeps its old value and errno still holds the cause, since a noexcept
    // function can only report by its result.
    if (::fstat(fd, &st) != 0) return false;
    out = identity_of(st);
    return true;
}

file_identity identity_of_path(const std::string& path) {
    struct stat st;
    // stat follows symbolic links, so a link yields its target's identity.
    if (::stat(path.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), path);
    return identity_of(st);
}

}  // namespace sonivex
