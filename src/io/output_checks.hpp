// Checks of an output path against the inputs of the same operation.
#pragma once

#include <string>
#include <vector>

namespace sonivex::h5 {

// Writing the output over one of the inputs (the same path, a symbolic or a
// hard link to it) would destroy that input: std::invalid_argument "Output
// path <output> is the input file <input>; <who> would replace it.", to be
// raised before anything is read.
void require_output_is_not_an_input(const std::vector<std::string>& input_paths,
                                    const std::string& output_path, const char* who);

}  // namespace sonivex::h5
