/*
 * Holds one int8 class value per A-scan together with a list of names indexed by that value, and
 * converts between the two. Value 0 is healthy and -1 is unlabeled; the other classes take their
 * name from the list or a generated one such as label7. relabel and merge_labels first work out a
 * map from old to new values, then apply it in one pass over the labels. Both end in clean_labels,
 * which closes gaps in the numbering, so class values may change across these calls while names
 * carry the identity.
 */
#include "sonivex/labels.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <stdexcept>

#include "sonivex/array.hpp"

namespace sonivex {

// The cast matters because std::tolower is undefined for negative char values. The length never
// changes, which name_to_value relies on when it cuts the original name at an offset found in the
// lowered one.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

namespace {

// "label" followed by the decimal form of v (label-5 for -5).
std::string generated_name(long long v) { return "label" + std::to_string(v); }

// Parses like std::stoi: leading white space and a sign, stops at the first
// non-digit; false when nothing was parsed or the value leaves int32.
bool parse_int_prefix(const std::string& text, long& value) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so an old ERANGE would otherwise reject a
    // good number.
    errno = 0;
    long v = std::strtol(begin, &end, 10);
    // The int limits are tested separately because long can be wider than int. "12abc" passes as
    // 12, "abc" fails because nothing was read.
    if (end == begin || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    value = v;
    return true;
}

// The set is sorted, so callers see the values in ascending order; clean_labels numbers classes in
// that order.
std::set<std::int8_t> distinct(const std::vector<std::int8_t>& values) {
    return std::set<std::int8_t>(values.begin(), values.end());
}

// Class values are int8: a larger value is refused, never wrapped (256 would
// silently become 0, healthy).
std::int8_t label_value(std::int64_t v, const char* routine) {
    if (v < INT8_MIN || v > INT8_MAX)
        throw std::overflow_error(std::string(routine) + ": label value " + std::to_string(v) +
                                  " does not fit int8 (-128..127)");
    return static_cast<std::int8_t>(v);
}

// Value of the `index`-th class (0 = healthy) of a compacted or merged label
// set; int8 leaves room for 127 classes besides healthy.
std::int8_t class_value(std::size_t index, const char* routine) {
    if (index > static_cast<std::size_t>(INT8_MAX))
        throw std::overflow_error(std::string(routine) +
                                  ": more than 127 classes besides healthy do not fit int8 labels");
    return static_cast<std::int8_t>(index);
}

}  // namespace

sam_labels::sam_labels(std::vector<std::int8_t> values, std::vector<std::string> names)
    : labels(std::move(values)), label_names(std::move(names)) {
    if (labels->empty()) throw std::invalid_argument("Labels array cannot be empty.");
    // An empty name list is allowed: every class above 0 then gets a generated name.
    if (label_names.empty()) return;
    if (lower_ascii(label_names[0]) != label_name_healthy) {
        // Written with C stdio on purpose: the warning goes to the process's
        // standard output even when Python has redirected sys.stdout.
        std::printf(
            "Warning: label_names provided but label 0 name is not '%s'. Changing first label "
            "name to '%s'.\n",
            label_name_healthy, label_name_healthy);
        // Output to a pipe or file is buffered, so without the flush the warning could appear much
        // later.
        std::fflush(stdout);
        label_names[0] = label_name_healthy;
    }
}

// A count of 0 is refused by the constructor, which does not accept an empty vector.
sam_labels sam_labels::create_unlabeled(std::uint64_t n) {
    if (n > std::vector<std::int8_t>().max_size())
        throw std::length_error("cannot create std::vector larger than max_size()");
    return sam_labels(std::vector<std::int8_t>(static_cast<std::size_t>(n), label_unlabeled),
                      {label_name_healthy});
}

// The two reserved values are answered before the list is consulted. With names {healthy, scar}, 1
// gives scar, 5 gives label5 and -3 gives N/A.
std::string sam_labels::label_name_val(std::int8_t v) const {
    if (v == label_unlabeled) return label_name_unlabeled;
    if (v == label_healthy) return label_name_healthy;
    if (!label_names.empty() && v > 0 && static_cast<std::size_t>(v) < label_names.size())
        return label_names[static_cast<std::size_t>(v)];
    if (v <= -2) return "N/A";
    return generated_name(v);
}

// Ignores case and returns unlabeled for any name it cannot resolve, so callers that must tell
// "unknown" from "unlabeled" compare the name themselves, as to_binary and relabel do.
std::int8_t sam_labels::name_to_value(const std::string& name) const {
    if (name.empty()) return label_unlabeled;
    const std::string n = lower_ascii(name);
    if (n == label_name_unlabeled) return label_unlabeled;
    if (n == label_name_healthy) return label_healthy;
    // Listed names are tried before the labelN form, so a class really called "label3" is found at
    // its own index.
    for (std::size_t i = 0; i < label_names.size(); ++i)
        if (lower_ascii(label_names[i]) == n) return static_cast<std::int8_t>(i);
    if (n.size() > 5 && n.compare(0, 5, "label") == 0) {
        long v = 0;
        // Only 1 to 127 can be meant here: "label0" and "label-5" both count as unknown.
        if (!parse_int_prefix(name.substr(5), v) || v <= 0 || v > INT8_MAX) return label_unlabeled;
        const auto narrowed = static_cast<std::int8_t>(v);
        // A generated name is valid only while the value occurs in the data; "label3" without any
        // 3 among the labels is unknown.
        if (std::find(labels->begin(), labels->end(), narrowed) != labels->end()) return narrowed;
        return label_unlabeled;
    }
    return label_unlabeled;
}

// Looks at the reserved names and the list only, so a generated name such as label3 is not found
// even when name_to_value resolves it.
bool sam_labels::has_name(const std::string& name) const {
    const std::string n = lower_ascii(name);
    if (n == label_name_healthy || n == label_name_unlabeled) return true;
    return std::any_of(label_names.begin(), label_names.end(),
                       [&](const std::string& s) { return lower_ascii(s) == n; });
}

bool sam_labels::is_labeled() const {
    return std::any_of(labels->begin(), labels->end(),
                       [](std::int8_t v) { return v != label_unlabeled; });
}

std::int8_t sam_labels::max_label() const {
    // max_element returns end() for an empty range, which must not be dereferenced.
    if (labels->empty()) throw std::invalid_argument("Labels array empty.");
    return *std::max_element(labels->begin(), labels->end());
}

void sam_labels::verify_integrity() const {
    if (labels->empty()) throw std::invalid_argument("Labels array empty.");
    if (std::any_of(labels->begin(), labels->end(), [](std::int8_t v) { return v < -1; }))
        throw std::invalid_argument("Labels array contains invalid values (less than -1).");
    if (label_names.empty()) return;
    const std::int8_t m = max_label();
    // Every index up to the largest value needs a name: a maximum of 2 takes three names. If all
    // samples are unlabeled the maximum is -1 and nothing needs covering.
    if (m >= 0 && static_cast<std::size_t>(m) >= label_names.size())
        throw std::invalid_argument("Label names list does not cover all label indices.");
    if (label_names[0] != label_name_healthy)
        throw std::invalid_argument("First label name must be 'healthy' if label names are provided.");
    std::set<std::string> seen;
    for (const auto& name : label_names)
        if (!seen.insert(name).second)
            throw std::invalid_argument("Duplicate label name found: " + name);
}

// Counts the distinct values from 0 up: {-1, 0, 2, 2} has 2 classes, although the largest value is
// 2.
std::int64_t sam_labels::num_classes() const {
    std::int64_t count = 0;
    for (std::int8_t v : distinct(*labels))
        if (v >= 0) ++count;
    return count;
}

// Ascending, and without -1 only; a value such as -2 stays in, unlike in num_classes.
std::vector<std::int8_t> sam_labels::unique_labels() const {
    std::vector<std::int8_t> out;
    for (std::int8_t v : distinct(*labels))
        if (v != label_unlabeled) out.push_back(v);
    return out;
}

std::vector<std::uint8_t> sam_labels::mask_of(std::int8_t v) const {
    const std::vector<std::int8_t>& values = *labels;
    std::vector<std::uint8_t> mask(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) mask[i] = values[i] == v ? 1 : 0;
    return mask;
}

std::vector<std::int8_t> sam_labels::to_binary(std::int8_t positive) const {
    const std::vector<std::int8_t>& values = *labels;
    std::vector<std::int8_t> out(values.size(), 0);
    // The order of the two tests matters: asking for the unlabeled value as positive overwrites
    // the -1 just written with 1.
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i] == label_unlabeled) out[i] = label_unlabeled;
        if (values[i] == positive) out[i] = 1;
    }
    return out;
}

std::vector<std::int8_t> sam_labels::to_binary(const std::string& positive) const {
    const std::int8_t b = name_to_value(positive);
    // An unknown name resolves to the unlabeled value too. Passing that on would mark every
    // unlabeled sample as positive, so here the result has no positives and unlabeled samples stay
    // -1.
    if (b == label_unlabeled && lower_ascii(positive) != label_name_unlabeled) {
        const std::vector<std::int8_t>& values = *labels;
        std::vector<std::int8_t> out(values.size(), 0);
        for (std::size_t i = 0; i < values.size(); ++i)
            if (values[i] == label_unlabeled) out[i] = label_unlabeled;
        return out;
    }
    return to_binary(b);
}

std::vector<std::pair<std::string, std::int64_t>> sam_labels::class_distribution() const {
    std::map<std::int8_t, std::int64_t> counts;
    for (std::int8_t v : *labels) ++counts[v];
    // Moves the counts from value order to name order: label10 comes before label2.
    std::map<std::string, std::int64_t> by_name;  // byte order of the keys
    for (const auto& [value, count] : counts) by_name[label_name_val(value)] = count;
    return {by_name.begin(), by_name.end()};
}

std::vector<float> sam_labels::to_one_hot(std::uint64_t& rows, std::uint64_t& cols) const {
    const std::vector<std::int8_t>& values = *labels;
    rows = values.size();
    const auto k = static_cast<std::uint64_t>(num_classes());
    // With no class at all the result still has one column, filled with zeros.
    if (k == 0) {
        cols = 1;
        return std::vector<float>(values.size(), 0.0f);
    }
    cols = k;
    std::vector<float> one_hot(checked_product(rows, cols, matrix_overflow_message), 0.0f);
    // Row-major: sample i owns the k entries from i * cols. Labels {0, 1, -1} give k = 2 and the
    // rows 1 0, 0 1 and 0 0, as an unlabeled sample sets nothing.
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::int8_t v = values[i];
        if (v >= 0 && static_cast<std::uint64_t>(v) < k)
            one_hot[i * cols + static_cast<std::size_t>(v)] = 1.0f;
    }
    return one_hot;
}

// Renumbers the classes in use to 1, 2, ... in ascending order and drops unused names. With names
// {healthy, a, b, c, d, e} and values 0, 3 and 5 in use, 3 becomes 1 (c) and 5 becomes 2 (e).
// Unlabeled samples are absent from the map and keep -1.
void sam_labels::clean_labels() {
    const std::vector<std::int8_t> used = unique_labels();
    if (used.empty()) {
        label_names = {label_name_healthy};
        return;
    }
    std::vector<std::string> new_names{label_name_healthy};
    std::map<std::int8_t, std::int8_t> value_map;
    for (std::int8_t m : used) {
        if (m == 0) {
            value_map[0] = 0;
            continue;
        }
        // The next free index is the current number of names, so it must be read before the name
        // is appended. If it no longer fits, the exception leaves the labels untouched because
        // none has been rewritten yet.
        value_map[m] = class_value(new_names.size(), "clean_labels");
        if (m >= 0 && static_cast<std::size_t>(m) < label_names.size())
            new_names.push_back(label_names[static_cast<std::size_t>(m)]);
        else
            new_names.push_back(generated_name(m));
    }
    // Each label is looked up once by its old value, so a new value is never mapped a second time.
    for (std::int8_t& v : *labels) {
        auto it = value_map.find(v);
        if (it != value_map.end()) v = it->second;
    }
    label_names = std::move(new_names);
}

// The result follows the order of indices and may repeat samples. The full name list is kept, even
// for classes that no chosen sample has.
sam_labels sam_labels::take(const std::vector<std::uint64_t>& indices) const {
    if (indices.empty()) throw std::invalid_argument("Cannot take an empty index set.");
    std::vector<std::int8_t> values;
    values.reserve(indices.size());
    for (std::uint64_t i : indices) {
        if (i >= labels->size()) throw std::out_of_range("label index out of range");
        values.push_back((*labels)[static_cast<std::size_t>(i)]);
    }
    return sam_labels(std::move(values), label_names);
}

// Runs the constructor on a new vector, so the copy shares no label storage and an empty label
// vector is refused.
sam_labels sam_labels::copy() const { return sam_labels(*labels, label_names); }

void relabel(sam_labels& target, const relabel_mapping& mapping) {
    std::map<std::int8_t, std::int8_t> value_map;
    std::map<std::int8_t, std::string> name_map;
    // All keys and targets are resolved against the unchanged labels before any is rewritten, so
    // {1: 2, 2: 1} swaps two classes.
    for (const auto& [key, dest] : mapping) {
        std::int8_t k;
        if (const auto* i = std::get_if<std::int64_t>(&key)) {
            k = label_value(*i, "relabel");
        } else {
            const auto& name = std::get<std::string>(key);
            k = target.name_to_value(name);
            // Without the name comparison a misspelt key would silently relabel the unlabeled
            // samples.
            if (k == label_unlabeled && lower_ascii(name) != label_name_unlabeled)
                throw std::out_of_range("Label name not found: " + name);
        }
        std::int8_t e;
        if (const auto* i = std::get_if<std::int64_t>(&dest)) {
            e = label_value(*i, "relabel");
        } else {
            const auto& name = std::get<std::string>(dest);
            const std::int8_t l = target.name_to_value(name);
            // A target name that resolves to no class renames class k and leaves its samples
            // alone; a known one moves them to that class, which takes over the spelling given
            // here.
            if (l == label_unlabeled) {
                e = k;
                name_map[k] = name;
            } else {
                e = l;
                name_map[l] = name;
            }
        }
        if (e != k) value_map[k] = e;
    }
    for (std::int8_t& v : *target.labels) {
        auto it = value_map.find(v);
        if (it != value_map.end()) v = it->second;
    }
    // Names are written while the old indices still hold; clean_labels then renumbers values and
    // names together.
    for (const auto& [v, name] : name_map)
        if (v >= 0 && static_cast<std::size_t>(v) < target.label_names.size())
            target.label_names[static_cast<std::size_t>(v)] = name;
    target.clean_labels();
}

sam_labels merge_labels(const std::vector<sam_labels>& instances) {
    if (instances.size() < 2)
        throw std::invalid_argument("At least two SAMLabels instances are required to merge.");
    std::vector<std::string> merged_names{label_name_healthy};
    // Kept in step with merged_names: lookups use the lowered form, the result keeps the spelling
    // seen first.
    std::vector<std::string> merged_lower{label_name_healthy};
    std::size_t total = 0;
    for (const auto& inst : instances) total += inst.labels->size();
    std::vector<std::int8_t> merged;
    merged.reserve(total);
    for (const auto& inst : instances) {
        std::map<std::int8_t, std::int8_t> value_map;
        // Classes are matched by name, not by value. If the first set has 1 = Tumor and the second
        // 1 = Scar and 2 = tumor, the second set's 1 becomes 2 and its 2 becomes 1.
        for (std::int8_t v : inst.unique_labels()) {
            if (v == 0) {
                value_map[0] = 0;
                continue;
            }
            const std::string name = v >= 0 && static_cast<std::size_t>(v) < inst.label_names.size()
                                         ? inst.label_names[static_cast<std::size_t>(v)]
                                         : generated_name(v);
            const std::string lowered = lower_ascii(name);
            auto found = std::find(merged_lower.begin(), merged_lower.end(), lowered);
            std::size_t j;
            if (found != merged_lower.end()) {
                j = static_cast<std::size_t>(found - merged_lower.begin());
            } else {
                j = merged_names.size();
                merged_names.push_back(name);
                merged_lower.push_back(lowered);
            }
            value_map[v] = class_value(j, "merge_labels");
        }
        for (std::int8_t v : *inst.labels) {
            auto it = value_map.find(v);
            // Only unlabeled samples are missing from the map, so they pass through as -1.
            merged.push_back(it != value_map.end() ? it->second : v);
        }
    }
    sam_labels result(std::move(merged), std::move(merged_names));
    result.clean_labels();
    return result;
}

void require_label_count(const sam_labels& labels, std::uint64_t n) {
    if (labels.labels->size() == n) return;
    throw std::invalid_argument(std::to_string(labels.labels->size()) + " labels for " +
                                std::to_string(n) +
                                " A-scans; the length of labels must match the number of scans "
                                "(nlines * cols).");
}

}  // namespace sonivex
