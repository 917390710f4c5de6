#pragma once
// The line check a new settings text passes before it is stored: every line
// is blank, a "#" note or KEY=value with a plain setting name, and the
// start-up reader takes every entry line of it.
#include <expected>
#include <string>
#include <string_view>

namespace gf::handlers {

// The first failing line's message: "line {n}: expected KEY=value, got `{line}`"
// or "line {n}: `{key}` is not a valid setting name", or the reader's own
// reason for the line it would not take; the earliest such line counts.
std::expected<void, std::string> check_config_text(std::string_view text);

}  // namespace gf::handlers
