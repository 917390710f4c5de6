#pragma once
// Process-wide logger set-up, done once on the first thread before any other
// thread exists.
#include "gf/log/filter.hpp"

namespace gf::log {

struct Output {
    Filter filter = default_filter();
    bool colour = false;
};

// Replaces the filter and colour choice for every later event.
void install(Output output);

// The environment variable that holds the filter directives.
inline constexpr const char* filter_variable = "SPDLOG_LEVEL";

}  // namespace gf::log
