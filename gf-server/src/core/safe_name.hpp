#pragma once
// The check every user- or catalog-supplied file or folder name passes before
// it is joined to a folder.
#include <optional>
#include <string>
#include <string_view>

namespace gf::core {

// True when the text holds a control character (U+0000..U+001F, U+007F..U+009F)
// or one of < > " | ? *.
bool has_forbidden_name_char(std::string_view text);

// The trimmed name when it is 1..128 bytes, has no "..", no / \ :, does not
// start with a dot, has no forbidden character and no device-name stem.
std::optional<std::string> safe_name(std::string_view candidate);

}  // namespace gf::core
