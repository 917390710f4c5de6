#include "app/run_server.hpp"

#include "app/banner.hpp"
#include "app/serving.hpp"
#include "app/shutdown_signal.hpp"
#include "app/startup.hpp"
#include "core/browser_url.hpp"
#include "core/server_settings.hpp"
#include "handlers/routes.hpp"
#include "http/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace gf::app {
namespace {

asio::awaitable<std::expected<void, std::string>> serve_router(std::shared_ptr<const http::Application> app,
                                                               std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                                               std::shared_ptr<async::LatchedNotifier> draining) {
    auto op = http::serve(*acceptor, std::move(app), std::move(draining));
    co_return co_await std::move(op);
}

}  // namespace

asio::awaitable<void> run_server() {
    auto ex = co_await asio::this_coro::executor;

    // Source client settings are read and validated here, before anything else.

    auto settings = core::read_server_settings();
    core::prepare_folders(settings);

    // Image sources, then the catalog, the label store and the training runner
    // are built here, in this order.

    AppState state = assemble_state(settings);
    auto cleanup = cleanup_steps(state);

    auto listening = listen_or_hand_over(settings.bind_addr);
    auto acceptor = co_await std::move(listening);
    if (!acceptor) co_return;

    auto draining = std::make_shared<async::LatchedNotifier>();
    auto signal = std::make_shared<ShutdownSignal>(ex);
    asio::co_spawn(ex, ShutdownSignal::wait(signal, state.shutdown, draining), asio::detached);

    warn_if_not_loopback(*acceptor, settings.bind_addr);
    auto url = core::browser_url(settings.bind_addr);
    print_banner(url);
    if (browser_wanted()) open_browser_or_warn(url);

    auto app = handlers::build_router(state);
    ServeFn serve = [app](std::shared_ptr<asio::ip::tcp::acceptor> a, std::shared_ptr<async::LatchedNotifier> d) {
        return serve_router(app, std::move(a), std::move(d));
    };
    auto serving = serve_until_drained(std::move(serve), std::move(acceptor), draining);
    co_await std::move(serving);

    auto cleaning = run_cleanup(std::move(cleanup));
    co_await std::move(cleaning);
}

}  // namespace gf::app
