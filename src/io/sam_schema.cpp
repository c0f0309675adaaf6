// What a .h5sam file holds beyond plain datasets: the header group's
// attributes (one per fixed header field, then the `extra` entries) and the
// labels with their class names.
#include "io/sam_schema.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>
#include <variant>

namespace sonivex::h5 {

namespace {

// Truncation toward zero, saturated to the int64 range; NaN gives 0.
std::int64_t truncate_to_int64(double d) {
    if (std::isnan(d)) return 0;
    // 9223372036854775808.0 is 2^63, which a double holds exactly, while the int64 maximum 2^63 -
    // 1 has no exact double. So the upper test is `>=` and the lower one a strict `<`, as -2^63
    // itself still fits. Both must come before the cast, which is undefined for values out of
    // range. 1e19 gives 9223372036854775807, -2.7 gives -2.
    if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (d < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

// A value that is neither integer nor double, such as a string, counts as 0; for a bool field
// store_attribute turns that into false.
std::int64_t as_integer(const attribute_value& v) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
    if (const auto* d = std::get_if<double>(&v)) return truncate_to_int64(*d);
    return 0;
}

double as_real(const attribute_value& v) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(&v)) return *d;
    return 0.0;
}

// A fixed field takes the value converted to its type (a string field only a
// string); any other name becomes an `extra` entry of the value's own kind.
void store_attribute(sam_header& h, const std::string& name, attribute_value v) {
    bool fixed = false;
    for_each_header_field([&](const auto& field) {
        // Once a name has matched, the calls for the remaining fields return here.
        if (fixed || name != field.name) return;
        // Set before the conversion, so a non-string value for a string field leaves that field as
        // it was and does not turn up in `extra` either.
        fixed = true;
        auto& target = h.*field.member;
        using T = std::decay_t<decltype(target)>;
        if constexpr (std::is_same_v<T, std::int64_t>)
            target = as_integer(v);
        else if constexpr (std::is_same_v<T, double>)
            target = as_real(v);
        else if constexpr (std::is_same_v<T, bool>)
            target = as_integer(v) != 0;
        else if (auto* s = std::get_if<std::string>(&v))
            target = std::move(*s);
    });
    if (fixed) return;
    std::visit([&](auto&& x) { h.extra.insert_or_assign(name, extra_value(std::move(x))); },
               std::move(v));
}

bool is_legacy_attribute(const std::string& name) {
    return name == "headerlen" || name == "bytes_p_sample" || name == "version";
}

}  // namespace

void write_header_attributes(hid_t g, const sam_header& h) {
    for_each_header_field_in_record_order(
        [&](const auto& field) { write_attribute(g, field.name, h.*field.member); });
    // Before C++20 a lambda cannot capture the structured binding `key`, hence the pointer `k`; it
    // stays valid because `h.extra` does not change during the loop.
    for (const auto& [key, value] : h.extra)
        std::visit([&, k = key.c_str()](const auto& x) { write_attribute(g, k, x); }, value);
}

sam_header read_header_attributes(hid_t group_id) {
    sam_header h;
    for (const std::string& name : attribute_names(group_id)) {
        if (is_legacy_attribute(name)) continue;
        attribute a(H5Aopen(group_id, name.c_str(), H5P_DEFAULT), "H5Aopen");
        if (auto value = read_attribute_value(a.get()))
            store_attribute(h, valid_utf8(name), std::move(*value));
    }
    return h;
}

sam_labels read_scan_labels(hid_t loc, std::uint64_t n) {
    // More labels than A-scans are refused before anything is allocated,
    // since a file of a few KiB can declare 2**34 unwritten labels (the
    // public readers refuse fewer as well). A file without A-scans may carry
    // labels all the same; their allocation is capped like metadata.
    std::optional<std::vector<std::int8_t>> values = read_if_present(loc, "labels", [n](hid_t d) {
        const std::uint64_t count = element_count(d);
        if (n == 0) return read_all_elements<std::int8_t>(d, H5T_NATIVE_INT8);
        if (count > n) {
            const std::string counts =
                std::to_string(count) + " labels for " + std::to_string(n) + " A-scans";
            throw contextual_layout_error(
                counts + "; the length of labels must match the number of scans (nlines * cols).",
                "its 'labels' dataset holds " + counts);
        }
        return read_all_elements<std::int8_t>(d, H5T_NATIVE_INT8, n);
    });
    if (!values) return sam_labels::create_unlabeled(n);
    std::vector<std::string> names =
        read_if_present(loc, "label_names", read_string_dataset).value_or(std::vector<std::string>{});
    if (values->empty()) return sam_labels::create_unlabeled(n);
    return sam_labels(std::move(*values), std::move(names));
}

void require_storable_header(const sam_header& h) {
    const auto check = [](const std::string& text, std::string field) {
        if (text.find('\0') == std::string::npos) return;
        // what() hands the message out as a C string, which would end at the NUL, so the NUL is
        // spelled out: an extra key of a, NUL, b is shown as 'a\x00b'. The replacement text holds
        // no NUL itself, so the loop ends.
        for (std::size_t at; (at = field.find('\0')) != std::string::npos;)
            field.replace(at, 1, "\\x00");
        throw std::invalid_argument("header " + field + " contains a NUL character");
    };
    for_each_header_field([&](const auto& field) {
        if constexpr (std::is_same_v<std::decay_t<decltype(h.*field.member)>, std::string>)
            check(h.*field.member, std::string("field '") + field.name + "'");
    });
    for (const auto& [key, value] : h.extra) {
        // The key goes first, so the message about its value can quote a key known to hold no NUL.
        check(key, "extra key '" + key + "'");
        if (const auto* text = std::get_if<std::string>(&value)) check(*text, "extra '" + key + "'");
    }
}

}  // namespace sonivex::h5
