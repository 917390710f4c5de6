/*
 * Races the serving task against a timer that starts only when draining is set. The serving task
 * is spawned detached and reports through a shared Outcome, so the caller can stop waiting for it
 * without having to end it. The winner of the race decides which ServeEnd is returned and what is
 * logged.
 */
#include "app/serving.hpp"

#include "gf/log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

namespace gf::app {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Shared by the caller and the serving task, because the task can outlive the caller once the
// drain has expired.
struct Outcome {
    async::LatchedNotifier done;
    std::optional<std::string> error;
};

asio::awaitable<void> serve_task(ServeFn serve, std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                 std::shared_ptr<async::LatchedNotifier> draining, std::shared_ptr<Outcome> outcome) {
    try {
        auto op = serve(std::move(acceptor), std::move(draining));
        auto result = co_await std::move(op);
        if (!result) outcome->error = result.error();
    } catch (const std::exception& e) {
        // An exception becomes an ordinary error, so that done is still set; otherwise the caller
        // would go on waiting until a drain expired.
        outcome->error = e.what();
    }
    // Set last, because the caller reads error as soon as it wakes.
    outcome->done.set();
}

asio::awaitable<void> drain_timer(std::shared_ptr<async::LatchedNotifier> draining,
                                  std::chrono::steady_clock::duration drain) {
    // The clock does not run before this: with a 3 s drain, a stop after ten minutes of serving
    // expires at 10:03.
    auto started = draining->wait();
    co_await std::move(started);
    asio::steady_timer timer(co_await asio::this_coro::executor, drain);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<ServeEnd> serve_until_drained(ServeFn serve, std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                          std::shared_ptr<async::LatchedNotifier> draining,
                                          std::chrono::steady_clock::duration drain) {
    auto ex = co_await asio::this_coro::executor;
    auto outcome = std::make_shared<Outcome>();
    asio::co_spawn(ex, serve_task(std::move(serve), std::move(acceptor), draining, outcome), asio::detached);
    auto served = outcome->done.wait();
    auto drained = drain_timer(draining, drain);
    // The loser is cancelled, but on the serving side that is just the wait on done, not the task
    // itself. Index 0 means serving ended, 1 that the drain ran out.
    auto first = co_await (std::move(served) || std::move(drained));
    if (first.index() == 1) {
        log::info("Gleanfold", "closed connections still open after 3 s");
        co_return ServeEnd::drain_expired;
    }
    if (outcome->error) {
        log::error("Gleanfold", "server error", {{"error", *outcome->error}});
        co_return ServeEnd::server_error;
    }
    co_return ServeEnd::served;
}

}  // namespace gf::app
