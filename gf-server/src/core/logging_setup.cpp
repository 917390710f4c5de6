/*
 * Configures the logger from the environment and the terminal, then reports what config loading
 * found; install_logging has to run first for those events to use its filter.
 */
#include "core/logging_setup.hpp"

#include "core/environment.hpp"

#include "gf/log/install.hpp"
#include "gf/log/log.hpp"

#include <unistd.h>

namespace gf::core {

void install_logging() {
    auto value = env_text(log::filter_variable);
    std::optional<std::string_view> view;
    // view borrows from value, which must therefore outlive the filter_from_value call.
    if (value) view = *value;
    log::install({log::filter_from_value(view), ::isatty(STDOUT_FILENO) == 1});
}

void log_startup_events(const config::ConfigInit& init) {
    log::info("Gleanfold", "app folder", {log::display("home", init.home.string())});
    for (const auto& f : init.loaded_files) log::info("Gleanfold", "loaded config", {log::display("file", f.string())});
    if (init.first_run)
        log::info("Gleanfold", "first run: wrote default config.env \u2014 edit it (or use Settings) to add tokens");
}

}  // namespace gf::core
