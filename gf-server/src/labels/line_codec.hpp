#pragma once
// The JSON Lines form of a LabelEntry: the compact line the system writes and
// the lenient-but-exact reader for lines other programs may have written.
#include "labels/label_entry.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace gf::labels {

// Appends the entry's JSON object and one line feed.
void append_label_line(std::string& out, const LabelEntry& entry);

// None for a malformed line. `line` must be valid UTF-8.
std::optional<LabelEntry> parse_label_line(std::string_view line);

}  // namespace gf::labels
