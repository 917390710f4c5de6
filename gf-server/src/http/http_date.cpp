/*
 * Turns a time into the HTTP date text and reads three date layouts back into a time, all in UTC.
 * Parsing picks a layout by length and separator positions, checks the digits and the clock, and
 * ends in one shared conversion step. Input that fits no layout gives an empty optional.
 */
#include "http/http_date.hpp"

#include <array>
#include <cstdio>

namespace gf::http {

namespace {

// Indexed by tm_wday, which counts from Sunday as 0. The names are fixed English text, so the
// process locale cannot change a header.
constexpr std::array<const char*, 7> day_names{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> month_names{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Matching is case-sensitive, and the index is already what tm_mon wants: "Nov" gives 10.
std::optional<int> month_index(std::string_view m) {
    for (int i = 0; i < 12; ++i)
        if (m == month_names[static_cast<std::size_t>(i)]) return i;
    return std::nullopt;
}

// Accepts digits only, so signs and blanks fail, and `out` is untouched on failure. Callers pass
// at most four characters, so the sum cannot overflow an int.
bool digits(std::string_view s, int& out) {
    if (s.empty()) return false;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

bool parse_clock(std::string_view s, std::tm& tm) {
    if (s.size() != 8 || s[2] != ':' || s[5] != ':') return false;
    // The digits must be read before the ranges are compared, since the comparisons use the fields
    // just filled. Second 60 passes, for a leap second.
    return digits(s.substr(0, 2), tm.tm_hour) && digits(s.substr(3, 2), tm.tm_min) &&
           digits(s.substr(6, 2), tm.tm_sec) && tm.tm_hour < 24 && tm.tm_min < 60 && tm.tm_sec < 61;
}

std::optional<std::time_t> finish(std::tm& tm) {
    if (tm.tm_mday < 1 || tm.tm_mday > 31) return std::nullopt;
    // timegm reads the fields as UTC, where mktime would apply the server's time zone.
    return timegm(&tm);
}

}  // namespace

std::string format_http_date(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", day_names[static_cast<std::size_t>(tm.tm_wday)],
                  tm.tm_mday, month_names[static_cast<std::size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return buf;
}

std::optional<std::time_t> parse_http_date(std::string_view s) {
    std::tm tm{};
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    if (s.size() == 29 && s[3] == ',' && s.substr(25) == " GMT") {
        auto mon = month_index(s.substr(8, 3));
        int year = 0;
        if (!mon || s[4] != ' ' || s[7] != ' ' || s[11] != ' ' || s[16] != ' ') return std::nullopt;
        if (!digits(s.substr(5, 2), tm.tm_mday) || !digits(s.substr(12, 4), year) || !parse_clock(s.substr(17, 8), tm))
            return std::nullopt;
        tm.tm_mon = *mon;
        tm.tm_year = year - 1900;
        return finish(tm);
    }
    // "Sunday, 06-Nov-94 08:49:37 GMT"
    if (auto comma = s.find(", "); comma != std::string_view::npos && s.ends_with(" GMT")) {
        std::string_view rest = s.substr(comma + 2);
        // After the comma and blank, "06-Nov-94 08:49:37 GMT" is 22 characters, whatever the
        // length of the weekday name.
        if (rest.size() != 22 || rest[2] != '-' || rest[6] != '-' || rest[9] != ' ') return std::nullopt;
        auto mon = month_index(rest.substr(3, 3));
        int yy = 0;
        if (!mon || !digits(rest.substr(0, 2), tm.tm_mday) || !digits(rest.substr(7, 2), yy) ||
            !parse_clock(rest.substr(10, 8), tm))
            return std::nullopt;
        tm.tm_mon = *mon;
        // tm_year counts from 1900, so 94 stays 94 (1994) while 24 becomes 124 (2024).
        tm.tm_year = yy < 70 ? yy + 100 : yy;
        return finish(tm);
    }
    // "Sun Nov  6 08:49:37 1994"
    if (s.size() == 24 && s[3] == ' ' && s[7] == ' ' && s[10] == ' ' && s[19] == ' ') {
        auto mon = month_index(s.substr(4, 3));
        std::string_view day = s.substr(8, 2);
        // A one-digit day is padded with a blank, which digits() would refuse: " 6" becomes "6".
        if (day.front() == ' ') day.remove_prefix(1);
        int year = 0;
        if (!mon || !digits(day, tm.tm_mday) || !parse_clock(s.substr(11, 8), tm) || !digits(s.substr(20, 4), year))
            return std::nullopt;
        tm.tm_mon = *mon;
        tm.tm_year = year - 1900;
        return finish(tm);
    }
    return std::nullopt;
}

}  // namespace gf::http
