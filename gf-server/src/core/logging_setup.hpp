#pragma once
// Installing the logger from the environment, and the start-up events that
// happened before a logger existed.
#include "core/config.hpp"

namespace gf::core {

// The filter comes from SPDLOG_LEVEL; colours exactly when stdout is a terminal.
void install_logging();

// "app folder", one "loaded config" per file read, the first-run notice.
void log_startup_events(const config::ConfigInit& init);

}  // namespace gf::core
