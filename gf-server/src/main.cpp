/*
 * Starts the process in steps, configuration before logging and logging before the runtime, then
 * runs the server and tears down.
 */
#include "app/run_server.hpp"
#include "core/config.hpp"
#include "core/fatal.hpp"
#include "core/logging_setup.hpp"
#include "core/platform.hpp"
#include "core/runtime.hpp"

#include <exception>
#include <memory>

int main() {
    using namespace gf;
    platform::prepare_process();

    auto init = config::init();
    if (!init) core::fatal("cannot initialise app folder: " + init.error());

    core::install_logging();
    core::log_startup_events(*init);

    // Declared outside the try block so the runtime outlives it and can be destroyed explicitly,
    // after the check for leftover blocking work.
    std::unique_ptr<core::Runtime> runtime;
    try {
        runtime = std::make_unique<core::Runtime>();
    } catch (const std::exception& e) {
        core::fatal(std::string("cannot start async runtime: ") + e.what());
    }
    runtime->run(app::run_server(runtime->connection_executors()));
    core::exit_if_blocking_work_left(std::chrono::milliseconds(200), 0);
    runtime.reset();
    return 0;
}
