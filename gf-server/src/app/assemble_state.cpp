#include "app/startup.hpp"

#include "core/config.hpp"

#include "gf/log/log.hpp"

namespace gf::app {

AppState assemble_state(const core::ServerSettings& settings) {
    AppState state;
    state.cache_dir = settings.cache_dir;
    state.datasets_dir = settings.datasets_dir;

    log::info("Gleanfold", "python worker",
              {{"python", settings.python.python},
               {"from", settings.python.python_from},
               log::display("script", settings.worker_script.string())});

    auto info = std::make_shared<AppInfo>();
    info->home = config::home();
    info->config_path = config::home() / "config.env";
    info->bind_addr = settings.bind_addr;
    info->python = settings.python.python;
    info->python_from = settings.python.python_from;
    state.info = std::move(info);
    state.shutdown = std::make_shared<async::LatchedNotifier>();
    return state;
}

std::vector<CleanupStep> cleanup_steps(const AppState&) {
    std::vector<CleanupStep> steps;
    return steps;
}

}  // namespace gf::app
