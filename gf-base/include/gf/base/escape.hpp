#pragma once
// Text from outside (upstream titles, worker lines, query parts) shown on one
// log line: it must not break the line, forge another, or send terminal
// sequences. Other bytes, UTF-8 included, are kept as they are.
#include <string>
#include <string_view>

namespace gf::base {

// The quoted form of log fields: `"` and `\` are escaped, LF, CR and tab
// become \n, \r, \t, other control characters \u{XX} (lower-case hex). No
// quotes are added.
void append_escaped(std::string& out, std::string_view text);

// Free text that is not quoted: tab stays, LF and CR become \n and \r, other
// control characters \u{XX}; quotes and backslashes stay.
std::string escape_controls(std::string_view text);

}  // namespace gf::base
