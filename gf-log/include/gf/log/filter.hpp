#pragma once
// Which events pass: a list of "target=level" or "level" directives, where a
// directive's target matches every target that begins with it and the longest
// matching target decides. A target no directive matches gets nothing, except
// under an empty list, which lets info and above through everywhere.
#include "gf/log/log.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gf::log {

// The most verbose level a target lets through; `off` lets nothing through.
enum class Threshold : int { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

struct Directive {
    std::string target;  // empty: every target
    Threshold threshold = Threshold::info;
};

class Filter {
public:
    Filter() = default;
    explicit Filter(std::vector<Directive> directives);

    bool enabled(Level level, std::string_view target) const;
    Threshold threshold_for(std::string_view target) const;
    const std::vector<Directive>& directives() const { return directives_; }

private:
    std::vector<Directive> directives_;  // longest target first
};

// Targets under which the HTTP server and HTTP client libraries log.
inline constexpr std::string_view http_server_target = "http_server";
inline constexpr std::string_view http_client_target = "http_client";

// info for everything, warn for the two HTTP libraries.
Filter default_filter();

// Parses a whole filter value; one bad directive rejects all of it (nullopt).
// Empty items (as in "info,,") are skipped; an empty value gives no directives.
std::optional<Filter> parse_filter(std::string_view text);

// The filter for a value of the filter variable (nullopt: unset or not valid
// text): unset and unparsable give the default.
Filter filter_from_value(std::optional<std::string_view> value);

}  // namespace gf::log
