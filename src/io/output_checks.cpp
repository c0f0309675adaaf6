/*
 * Rejects unusable path arguments of a pooling operation before any file is opened, including an
 * output that is really one of the inputs. Files are compared by device and inode rather than by
 * spelling, so "a.h5" and "./a.h5" count as the same file.
 */
#include "io/output_checks.hpp"

#include <sys/stat.h>

#include <stdexcept>

#include "io/file_names.hpp"

namespace sonivex::h5 {

void require_output_is_not_an_input(const std::vector<std::string>& input_paths,
                                    const std::string& output_path, const char* who) {
    struct stat out;
    if (::stat(output_path.c_str(), &out) != 0) return;  // a new file is no input
    for (const std::string& p : input_paths) {
        struct stat in;
        // stat follows symbolic links, and hard links share an inode, so both are caught. An input
        // that cannot be examined is passed over here and raises no error.
        if (::stat(p.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino)
            throw std::invalid_argument("Output path " + output_path + " is the input file " + p + "; " +
                                        who + " would replace it.");
    }
}

void require_pooling_paths(const std::vector<std::string>& input_paths, const std::string& output_path,
                           std::string_view input_extension, const char* who) {
    require_c_path(output_path, "output_path");
    for (const std::string& p : input_paths) require_c_path(p, "input_paths");
    require_extension(output_path, h5samd_extension, letter_case::exact,
                      "Output path must end with .h5samd");
    if (input_paths.empty()) throw std::invalid_argument("At least one input path is required.");
    for (const std::string& p : input_paths)
        require_extension(p, input_extension, letter_case::exact,
                          "Input path must be a " + std::string(input_extension) + " file: " + p);
    // Comes last because it touches the file system and needs paths already known to survive
    // c_str().
    require_output_is_not_an_input(input_paths, output_path, who);
}

}  // namespace sonivex::h5
