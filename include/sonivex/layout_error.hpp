// Errors of a file that opens but does not have the layout its reader
// expects. Each carries, next to its message (kept as the readers always
// worded it), a short description of the problem for people, so that callers
// tell these apart from other failures by type, not by reading the message.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace sonivex {

// A reader's expectation about a file and how a broken one is described.
struct layout_rule {
    const char* message;  // what the reader reports
    const char* problem;  // "its 'data' dataset is not 2-D"
};

inline constexpr layout_rule data_not_2d{"'data' dataset must be 2-D", "its 'data' dataset is not 2-D"};
inline constexpr layout_rule matrix_not_2d{"expected a 2-D dataset",
                                           "a signal or feature matrix is not 2-D"};
inline constexpr layout_rule cube_shapes_not_2d{"'cube_shapes' dataset must be 2-D",
                                                "its 'cube_shapes' dataset is not 2-D"};
inline constexpr layout_rule cube_shapes_not_2_columns{
    "'cube_shapes' dataset must have 2 columns", "its 'cube_shapes' dataset does not have 2 columns"};
inline constexpr layout_rule not_strings{"expected a string dataset",
                                         "its 'label_names' dataset does not hold strings"};

// A missing object, a matrix of another rank, a dataset of another type.
class layout_error : public std::runtime_error {
public:
    explicit layout_error(const layout_rule& rule) : layout_error(rule.message, rule.problem) {}
    layout_error(const std::string& message, std::string problem)
        : std::runtime_error(message), problem_(std::move(problem)) {}
    const std::string& problem() const noexcept { return problem_; }

private:
    std::string problem_;
};

// Samples whose extents disagree with the header's grid and scan length: an
// invalid argument, whether the samples came from a file or from memory.
class data_mismatch_error : public std::invalid_argument {
public:
    data_mismatch_error() : std::invalid_argument("Data mismatch with header.") {}
    static constexpr const char* problem =
        "the extents of its 'data' dataset do not match the header's grid and scan length";
};

}  // namespace sonivex
