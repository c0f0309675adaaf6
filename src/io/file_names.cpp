/*
 * Finds and compares the extension of a path's last component, and turns a mismatch or an embedded
 * NUL into std::invalid_argument, working on the text alone.
 */
#include "io/file_names.hpp"

#include <cctype>
#include <stdexcept>

namespace sonivex::h5 {

std::string_view path_extension(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "." || name == "..") return {};
    const std::size_t dot = name.rfind('.');
    // A leading dot belongs to the name: "a/.h5sam" has no extension, while "a/b.c.h5sam" gives
    // ".h5sam".
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot);
}

bool has_extension(std::string_view path, std::string_view extension, letter_case compare) {
    const std::string_view ext = path_extension(path);
    if (compare == letter_case::exact) return ext == extension;
    if (ext.size() != extension.size()) return false;
    // Only the path's side is lowered, so an upper-case `extension` would not match. The cast
    // keeps negative char values out of std::tolower, where they are undefined.
    for (std::size_t i = 0; i < ext.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(ext[i])) != extension[i]) return false;
    return true;
}

void require_extension(std::string_view path, std::string_view extension, letter_case compare,
                       const std::string& message) {
    if (!has_extension(path, extension, compare)) throw std::invalid_argument(message);
}

void require_c_path(const std::string& path, const char* what) {
    if (path.find('\0') != std::string::npos)
        throw std::invalid_argument(std::string("embedded null byte in ") + what);
}

}  // namespace sonivex::h5
