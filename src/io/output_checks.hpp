// Checks of an output path against the inputs of the same operation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sonivex::h5 {

// Writing the output over one of the inputs (the same path, a symbolic or a
// hard link to it) would destroy that input: std::invalid_argument "Output
// path <output> is the input file <input>; <who> would replace it.", to be
// raised before anything is read.
void require_output_is_not_an_input(const std::vector<std::string>& input_paths,
                                    const std::string& output_path, const char* who);

// The checks of an operation that pools `input_paths` into `output_path`, in
// the order its errors are reported: C-string safety of every path, the
// output's ".h5samd", at least one input, each input's `input_extension`
// (exact letter case), and the output not being one of the inputs.
void require_pooling_paths(const std::vector<std::string>& input_paths, const std::string& output_path,
                           std::string_view input_extension, const char* who);

}  // namespace sonivex::h5
