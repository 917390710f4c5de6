/*
 * Pins the exact text of a log line for fixed times, so that any change in spacing, field order,
 * quoting or escape codes shows up. It calls format_line directly, without the filter or standard
 * output.
 */
#include "gf/log/format.hpp"

#include <gtest/gtest.h>

namespace gf::log {
namespace {

using namespace std::chrono;

TEST(FormatLine, TimestampLevelMessageFields) {
    sys_days day = year(2026) / January / 31;
    // The 789 nanoseconds must be cut off, not rounded up: the expected fraction stays 123456.
    auto when = day + hours(9) + minutes(5) + seconds(7) + microseconds(123456) + nanoseconds(789);
    EXPECT_EQ(format_line(when, Level::info, "app folder", {display("home", "C:\\Data")}, false),
              "2026-01-31T09:05:07.123456Z  INFO app folder home=C:\\Data\n");
    EXPECT_EQ(format_line(when, Level::error, "server error", {{"error", "bad \"x\""}, {"n", 3}, {"ok", false}}, false),
              "2026-01-31T09:05:07.123456Z ERROR server error error=\"bad \\\"x\\\"\" n=3 ok=false\n");
    auto midnight = sys_days(year(2000) / March / 1);
    EXPECT_EQ(format_line(midnight, Level::warn, "w", {}, false), "2000-03-01T00:00:00.000000Z  WARN w\n");
    // Skips the 27 characters of the timestamp and the space after it, leaving the text from the
    // level on.
    EXPECT_EQ(format_line(midnight, Level::debug, "d", {}, false).substr(28), "DEBUG d\n");
    EXPECT_EQ(format_line(midnight, Level::trace, "t", {}, false).substr(28), "TRACE t\n");
}

TEST(FormatLine, ColourDimsTheTimeAndColoursTheLevel) {
    auto when = sys_days(year(2026) / January / 1);
    auto plain = format_line(when, Level::warn, "m", {{"k", 1}}, false);
    auto coloured = format_line(when, Level::warn, "m", {{"k", 1}}, true);
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    EXPECT_EQ(coloured, "\x1b[2m2026-01-01T00:00:00.000000Z\x1b[0m \x1b[33m WARN\x1b[0m m k=1\n");
}

}  // namespace
}  // namespace gf::log
