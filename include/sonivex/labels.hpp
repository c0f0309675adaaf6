// Per-A-scan class labels and the names of the classes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "sonivex/shared_storage.hpp"

namespace sonivex {

inline constexpr std::int8_t label_unlabeled = -1;
inline constexpr std::int8_t label_healthy = 0;
inline constexpr const char* label_name_unlabeled = "unlabeled";
inline constexpr const char* label_name_healthy = "healthy";

// ASCII lower-casing used by every case-insensitive name comparison.
std::string lower_ascii(std::string_view s);

struct sam_labels {
    // Shared with the zero-copy `labels` views handed to Python.
    shared_storage<std::vector<std::int8_t>> labels;
    std::vector<std::string> label_names;

    sam_labels() = default;
    // Construction rule: labels must not be empty; the first name is forced to
    // "healthy" (with a warning on standard output) unless it already is one.
    sam_labels(std::vector<std::int8_t> values, std::vector<std::string> names);

    static sam_labels create_unlabeled(std::uint64_t n);

    std::string label_name_val(std::int8_t v) const;
    std::int8_t name_to_value(const std::string& name) const;
    bool has_name(const std::string& name) const;
    bool is_labeled() const;
    std::int8_t max_label() const;
    void verify_integrity() const;
    std::int64_t num_classes() const;
    std::vector<std::int8_t> unique_labels() const;
    std::vector<std::uint8_t> mask_of(std::int8_t v) const;

    // Transformations.
    std::vector<std::int8_t> to_binary(std::int8_t positive) const;
    std::vector<std::int8_t> to_binary(const std::string& positive) const;
    std::vector<std::pair<std::string, std::int64_t>> class_distribution() const;
    // Returns (values, rows, cols) of the one-hot matrix.
    std::vector<float> to_one_hot(std::uint64_t& rows, std::uint64_t& cols) const;
    void clean_labels();
    sam_labels take(const std::vector<std::uint64_t>& indices) const;
    sam_labels copy() const;
};

// A relabel key or target: an integer or a class name. Integers sort before
// strings, integers ascending, strings byte-wise (std::variant ordering).
using relabel_key = std::variant<std::int64_t, std::string>;
using relabel_mapping = std::map<relabel_key, relabel_key>;

// Applies the mapping in place; an unknown key name throws std::out_of_range
// "Label name not found: <key>" before anything changes.
void relabel(sam_labels& labels, const relabel_mapping& mapping);

// Merges label sets by class name (case-insensitive); needs at least two.
sam_labels merge_labels(const std::vector<sam_labels>& instances);

// One label per A-scan, checked where it is relied on (saving, pooling into a
// dataset): std::invalid_argument "<k> labels for <n> A-scans; the length of
// labels must match the number of scans (nlines * cols)." otherwise.
void require_label_count(const sam_labels& labels, std::uint64_t n);

}  // namespace sonivex
