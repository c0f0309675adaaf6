#include "io/output_checks.hpp"

#include <sys/stat.h>

#include <stdexcept>

namespace sonivex::h5 {

void require_output_is_not_an_input(const std::vector<std::string>& input_paths,
                                    const std::string& output_path, const char* who) {
    struct stat out;
    if (::stat(output_path.c_str(), &out) != 0) return;  // a new file is no input
    for (const std::string& p : input_paths) {
        struct stat in;
        if (::stat(p.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino)
            throw std::invalid_argument("Output path " + output_path + " is the input file " + p +
                                        "; " + who + " would replace it.");
    }
}

}  // namespace sonivex::h5
