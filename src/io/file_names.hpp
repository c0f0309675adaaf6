// Rules for the paths the file formats are given: the extension that names
// a format, and C-string safety.
#pragma once

#include <string>
#include <string_view>

namespace sonivex::h5 {

inline constexpr std::string_view h5sam_extension = ".h5sam";
inline constexpr std::string_view h5samd_extension = ".h5samd";

// Extension of the last path component as written, dot included; empty when
// the component has no dot, only a leading one, or is "." or "..".
std::string_view path_extension(std::string_view path);

// How an extension is compared: the scan file reader, writer and loader accept
// any letter case (".H5SAM"); the dataset files and the converter's inputs
// only the exact one. Both have always behaved so and callers rely on it.
enum class letter_case { any, exact };

// Whether the extension of `path` is `extension` (lower case, dot included).
bool has_extension(std::string_view path, std::string_view extension, letter_case compare);

// Throws std::invalid_argument(message) unless has_extension(...).
void require_extension(std::string_view path, std::string_view extension, letter_case compare,
                       const std::string& message);

// Paths reach the C library as C strings, which end at an embedded NUL
// ("victim\0.h5sam" would name the file "victim"): throws std::invalid_argument
// "embedded null byte in <what>" (Python's wording for open()) before any
// file is touched.
void require_c_path(const std::string& path, const char* what = "path");

}  // namespace sonivex::h5
