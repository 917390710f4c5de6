#pragma once
// One line of the label file, and the three label values a labelling action
// may set.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gf::labels {

struct LabelEntry {
    std::string file;                  // byte for byte as given
    std::optional<std::string> label;  // none clears the file's label
    std::uint64_t ts = 0;              // unix seconds
    std::optional<std::string> batch;
    std::optional<std::string> source;

    bool operator==(const LabelEntry&) const = default;
};

enum class LabelValue { petrified, partial, normal };

constexpr std::string_view label_text(LabelValue v) {
    switch (v) {
        case LabelValue::petrified: return "petrified";
        case LabelValue::partial: return "partial";
        case LabelValue::normal: return "normal";
    }
    return "";
}

// A name the label file may carry: one file directly in the cache folder.
// Anything that could lead elsewhere (a folder part, a drive, ".", "..") or
// break a line of the file (control characters) is not one.
bool is_bare_file_name(std::string_view name);

// Bounds of what one labelling action may write on each of its lines: the
// cache's own names are far shorter than a file name may be at all, and a
// source only says where the action came from. Without them one request
// could write its whole body once per line.
inline constexpr std::size_t max_label_file_name = 255;
inline constexpr std::size_t max_label_source = 256;

// Exactly one of the three texts; anything else is none.
constexpr std::optional<LabelValue> parse_label_value(std::string_view text) {
    for (auto v : {LabelValue::petrified, LabelValue::partial, LabelValue::normal})
        if (label_text(v) == text) return v;
    return std::nullopt;
}

}  // namespace gf::labels
