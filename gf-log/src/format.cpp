/*
 * Builds one complete log line in memory, newline included, so that it can go out in a single
 * write. Colour adds escape codes around the time and the level only; the rest of the text is the
 * same either way. Field values arrive already rendered and are appended unchanged.
 */
#include "gf/log/format.hpp"

#include <ctime>

#include <fmt/format.h>

namespace gf::log {
namespace {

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

constexpr std::string_view level_colour(Level l) {
    switch (l) {
        case Level::trace: return "\x1b[35m";
        case Level::debug: return "\x1b[34m";
        case Level::info: return "\x1b[32m";
        case Level::warn: return "\x1b[33m";
        case Level::error: return "\x1b[31m";
    }
    return "";
}

constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view reset = "\x1b[0m";

std::string timestamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    auto us = time_point_cast<microseconds>(when);
    auto secs = time_point_cast<seconds>(us);
    // The cast rounds towards zero: 0.25 s before 1970 gives second 0 and a fraction of -250000.
    // Stepping back one second gives second -1 and 750000.
    if (secs > us) secs -= seconds(1);  // keep the fraction non-negative before 1970
    auto frac = (us - secs).count();
    std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
    // Fills the caller's own tm, where gmtime would share a static one between threads.
    gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

}  // namespace

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view message,
                        std::initializer_list<Field> fields, bool colour) {
    std::string line;
    // Only a first guess to save reallocations; fields and colour codes may grow the line past it.
    line.reserve(64 + message.size());
    if (colour) line += dim;
    line += timestamp(when);
    if (colour) line += reset;
    line.push_back(' ');
    if (colour) line += level_colour(level);
    line += level_name(level);
    if (colour) line += reset;
    line.push_back(' ');
    line += message;
    for (const auto& f : fields) {
        line.push_back(' ');
        line += f.name;
        line.push_back('=');
        line += f.value;
    }
    line.push_back('\n');
    return line;
}

}  // namespace gf::log
