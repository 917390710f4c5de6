/*
 * Takes the process through its whole life on one coroutine: read the settings, build the parts,
 * listen, sweep, serve, clean up. The parts are gathered into one AppState, from which both the
 * router and the cleanup steps are made. A shared draining notifier links the signal task to the
 * serving: once it is set, serving winds down and control comes back here for the cleanup. The
 * order matters, since the sweep may run only after the port is won, and the cleanup only after
 * serving has ended.
 */
#include "app/run_server.hpp"

#include "app/banner.hpp"
#include "app/cleanup.hpp"
#include "app/serving.hpp"
#include "app/shutdown_signal.hpp"
#include "app/startup.hpp"
#include "core/browser_url.hpp"
#include "core/config.hpp"
#include "core/fatal.hpp"
#include "gf/client/source/deviantart.hpp"
#include "gf/client/source/pixiv.hpp"
#include "core/server_settings.hpp"
#include "gf/async/blocking.hpp"
#include "handlers/routes.hpp"
#include "http/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace gf::app {
namespace {

// Fits http::serve to the ServeFn shape. The acceptor is passed on by dereference, so the shared
// pointer in this coroutine's frame is what keeps it in place until serving ends.
asio::awaitable<std::expected<void, std::string>> serve_router(std::shared_ptr<const http::Application> app,
                                                               std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                                               std::shared_ptr<async::LatchedNotifier> draining,
                                                               std::vector<asio::any_io_executor> loops) {
    auto options = http::serve_options_from_environment();
    options.connection_executors = std::move(loops);
    auto op = http::serve(*acceptor, std::move(app), std::move(draining), std::move(options));
    co_return co_await std::move(op);
}

}  // namespace

asio::awaitable<void> run_server(std::vector<asio::any_io_executor> connection_executors) {
    auto ex = co_await asio::this_coro::executor;
    // Taken before any other work, so that files this process writes itself are not older than the
    // mark the sweep compares against.
    const auto started = std::filesystem::file_time_type::clock::now();

    // Configuration errors end the process here, before the folders are prepared, the catalog is
    // opened or the port is bound.
    auto client_config = client::load_client_config();
    if (!client_config) core::fatal(client_config.error());
    auto pixiv = client::read_pixiv_settings();
    if (!pixiv) core::fatal(client::config_fatal_text(pixiv.error()));
    auto deviantart = client::read_deviantart_settings();
    if (!deviantart) core::fatal(client::config_fatal_text(deviantart.error()));

    auto settings = core::read_server_settings();
    core::prepare_folders(settings);

    StartupParts parts;
    auto sources = client::build_image_sources(
        ex, std::move(*client_config), config::home(),
        client::OAuthSourceFactories{client::pixiv_source_factory(std::move(*pixiv)),
                                     client::deviantart_source_factory(std::move(*deviantart))});
    if (!sources) core::fatal(sources.error());
    parts.sources = std::move(*sources);

    auto catalog = store::open_catalog_at_startup(settings.catalog_db);
    if (!catalog) core::fatal(catalog.error());
    parts.catalog = std::move(*catalog);

    auto label_store = labels::load_label_store(settings.labels_file);
    if (!label_store) core::fatal("cannot load label store " + settings.labels_file.string() + ": " + label_store.error().message);
    parts.labels = std::move(*label_store);

    // The training runner is built here once it exists.

    std::shared_ptr<worker::PyWorker> worker;
    // worker is still null here and is filled through the reference parameter, so the cleanup
    // steps that take it must be built after this call.
    AppState state = assemble_state(settings, std::move(parts), worker);
    // The main task's executor is a strand; runs and background tasks get
    // strands of their own on the shared loop beneath it.
    state.tasks = static_cast<asio::io_context&>(ex.context()).get_executor();
    auto cleanup = cleanup_steps(state, worker);

    auto listening = listen_or_hand_over(settings.bind_addr);
    auto acceptor = co_await std::move(listening);
    // The port's holder was given the browser, so there is nothing to serve. The cleanup steps are
    // dropped without being run.
    if (!acceptor) co_return;
    // Only now is this the one instance on the app folder: an instance that
    // handed over must not sweep away the running one's downloads.
    {
        // Deleting files blocks, so it runs off the event loop. The lambda may hold settings by
        // reference because this coroutine waits for it before going on. The result is discarded:
        // a sweep that reports an error does not stop the start-up.
        auto sweep = async::run_blocking([&settings, started] {
            remove_partial_downloads(settings.cache_dir, started);
            remove_partial_exports(settings.datasets_dir, started);
            remove_partial_settings(config::home(), started);
        });
        (void)co_await std::move(sweep);
    }

    // One latch with two sides: the signal task sets it, while the server and the drain timer wait
    // on it.
    auto draining = std::make_shared<async::LatchedNotifier>();
    auto signal = std::make_shared<ShutdownSignal>(ex);
    // Detached, so the task holds its own reference to the signal set. It starts before the banner
    // and the browser, so a stop requested during those steps is already caught.
    asio::co_spawn(ex, ShutdownSignal::wait(signal, state.shutdown, draining), asio::detached);

    warn_if_not_loopback(*acceptor, settings.bind_addr);
    auto url = core::browser_url(settings.bind_addr);
    print_banner(url);
    if (browser_wanted()) open_browser_or_warn(url);

    auto app = handlers::build_router(state);
    // The executors are moved into the closure once, then copied for each call, because a ServeFn
    // may be called more than once.
    ServeFn serve = [app, loops = std::move(connection_executors)](std::shared_ptr<asio::ip::tcp::acceptor> a,
                                                                   std::shared_ptr<async::LatchedNotifier> d) {
        return serve_router(app, std::move(a), std::move(d), loops);
    };
    auto serving = serve_until_drained(std::move(serve), std::move(acceptor), draining);
    // How serving ended is ignored: the cleanup runs after a server error or an expired drain just
    // as after a normal end.
    co_await std::move(serving);

    auto cleaning = run_cleanup(std::move(cleanup));
    co_await std::move(cleaning);
}

}  // namespace gf::app
