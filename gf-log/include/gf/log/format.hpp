#pragma once
// The text of one log line: RFC 3339 UTC time with microseconds, the level
// right-aligned in five characters, the message, then name=value fields.
#include "gf/log/log.hpp"

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

namespace gf::log {

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view message,
                        std::initializer_list<Field> fields, bool colour);

}  // namespace gf::log
