/*
 * Turns comma-separated directives into a filter and decides, for a level and a target, whether an
 * event passes. Parsing is all or nothing: one bad item gives no filter, and filter_from_value
 * then uses the default. The constructor sorts directives by falling target length, so that a
 * lookup can stop at its first prefix match.
 */
#include "gf/log/filter.hpp"

#include <algorithm>

namespace gf::log {
namespace {

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

std::optional<Threshold> parse_threshold(std::string_view s) {
    static constexpr std::pair<std::string_view, Threshold> names[] = {
        {"trace", Threshold::trace}, {"debug", Threshold::debug}, {"info", Threshold::info},
        {"warn", Threshold::warn},   {"error", Threshold::error}, {"off", Threshold::off},
    };
    for (const auto& [name, t] : names)
        if (iequals(s, name)) return t;
    return std::nullopt;
}

bool valid_target(std::string_view t) {
    return !t.empty() && std::none_of(t.begin(), t.end(), [](char c) { return c == ' ' || c == '\t' || c == '='; });
}

}  // namespace

// Example: "a=error,ab=warn,a=debug" is held as ab=warn, a=debug, a=error, so target "a" gets
// debug.
Filter::Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {
    // Among directives of equal length the later one wins: reversed first, the
    // stable sort keeps it ahead of the earlier ones.
    std::reverse(directives_.begin(), directives_.end());
    std::stable_sort(directives_.begin(), directives_.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
}

// Matching is by plain text prefix, not by "::" segment. A bare level has an empty target, which
// is a prefix of everything and sorts last, so it serves as the fallback.
Threshold Filter::threshold_for(std::string_view target) const {
    for (const auto& d : directives_)
        if (target.starts_with(d.target)) return d.threshold;
    // No directive at all: nothing configured, so the usual info applies.
    return directives_.empty() ? Threshold::info : Threshold::off;
}

bool Filter::enabled(Level level, std::string_view target) const {
    // Compares by number, so both enums must number their shared names alike, with off above
    // error.
    return static_cast<int>(level) >= static_cast<int>(threshold_for(target));
}

Filter default_filter() {
    return Filter({{"", Threshold::info},
                   {std::string(http_server_target), Threshold::warn},
                   {std::string(http_client_target), Threshold::warn}});
}

std::optional<Filter> parse_filter(std::string_view text) {
    std::vector<Directive> out;
    while (true) {
        auto comma = text.find(',');
        // Without a comma, find gives npos and substr takes all that is left. Blank items, as in
        // "debug,,", are skipped.
        std::string_view item = trim_ascii(text.substr(0, comma));
        if (!item.empty()) {
            // Splits at the first '=': "a=b=c" leaves "b=c" as the level, which matches no name
            // and rejects the whole text.
            auto eq = item.find('=');
            if (eq == std::string_view::npos) {
                auto t = parse_threshold(item);
                if (!t) return std::nullopt;
                out.push_back({"", *t});
            } else {
                auto target = trim_ascii(item.substr(0, eq));
                auto t = parse_threshold(trim_ascii(item.substr(eq + 1)));
                if (!t || !valid_target(target)) return std::nullopt;
                out.push_back({std::string(target), *t});
            }
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    // Empty text ends here with no directives, which means info for every target, unlike the
    // default filter.
    return Filter(std::move(out));
}

Filter filter_from_value(std::optional<std::string_view> value) {
    if (!value) return default_filter();
    auto parsed = parse_filter(*value);
    return parsed ? std::move(*parsed) : default_filter();
}

}  // namespace gf::log
