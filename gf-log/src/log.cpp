#include "gf/log/log.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace gf::log {
namespace {

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
                else out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
    return out;
}

constexpr std::string_view level_name(Level l) {
    switch (l) {
        case Level::trace: return "TRACE";
        case Level::debug: return "DEBUG";
        case Level::info: return " INFO";
        case Level::warn: return " WARN";
        case Level::error: return "ERROR";
    }
    return "?????";
}

}  // namespace

Field::Field(std::string_view n, std::string_view text) : name(n), value(quote(text)) {}
Field::Field(std::string_view n, double v) : name(n), value(fmt::format("{}", v)) {}

bool enabled(Level level, std::string_view) { return level >= Level::info; }

void emit(Level level, std::string_view, std::string_view message, std::initializer_list<Field> fields) {
    auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    std::string line = fmt::format("{:%Y-%m-%dT%H:%M:%S}Z {} {}", now, level_name(level), message);
    for (const auto& f : fields) {
        line.push_back(' ');
        line += f.name;
        line.push_back('=');
        line += f.value;
    }
    line.push_back('\n');
    ssize_t ignored = ::write(STDOUT_FILENO, line.data(), line.size());
    (void)ignored;
}

}  // namespace gf::log
