/*
 * Ends the running program on request from the local computer, with or without a successor. A
 * restart collects the executable, arguments, environment and loaded setting names into a plan,
 * starts the detached copy and only then signals shutdown; each failure before that returns a 500
 * and leaves this process running.
 */
#include "handlers/system/restart.hpp"

#include "core/child_process.hpp"
#include "core/config.hpp"
#include "core/platform.hpp"
#include "handlers/system/local_peer.hpp"
#include "handlers/system/restart_plan.hpp"

namespace gf::handlers {

namespace {

http::Response ok_reply() { return http::json_reply(200, boost::json::object{{"ok", true}}); }

// Does nothing when the state holds no shutdown signal.
void begin_shutdown(const AppState& state) {
    if (state.shutdown) state.shutdown->set();
}

}  // namespace

boost::asio::awaitable<http::Response> restart_app(const AppState& state, http::Request& req) {
    if (!is_local_peer(req.peer)) co_return not_local_refusal();
    auto exe = platform::locate_executable();
    if (!exe) co_return http::text_reply(500, "cannot locate exe: " + exe.error());
    auto home = state.info ? state.info->home : std::filesystem::path{};
    auto plan = restart_plan(*exe, platform::running_arguments(), core::current_environment(), config::loaded_keys(),
                             home);
    // The plan always sets a working folder, so an unknown home would leave an empty path there;
    // it is cleared instead.
    if (home.empty()) plan.working_dir.reset();
    auto started = platform::start_detached(plan);
    if (!started) co_return http::text_reply(500, "restart failed: " + started.error());
    // Only now: a copy that failed to start must leave this one serving.
    begin_shutdown(state);
    co_return ok_reply();
}

boost::asio::awaitable<http::Response> quit_app(const AppState& state, http::Request& req) {
    if (!is_local_peer(req.peer)) co_return not_local_refusal();
    begin_shutdown(state);
    co_return ok_reply();
}

}  // namespace gf::handlers
