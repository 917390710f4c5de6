#include "app/cleanup.hpp"

#include "gf/async/notifier.hpp"
#include "gf/log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

namespace gf::app {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

asio::awaitable<void> run_steps(std::vector<CleanupStep> steps, std::shared_ptr<async::LatchedNotifier> done) {
    for (auto& step : steps) {
        // One failing step must not keep the later ones from running.
        try {
            auto op = step();
            co_await std::move(op);
        } catch (const std::exception& e) {
            log::error("Gleanfold", "cleanup step failed", {{"error", e.what()}});
        }
    }
    done->set();
}

asio::awaitable<void> sleep(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<bool> run_cleanup(std::vector<CleanupStep> steps, std::chrono::steady_clock::duration bound) {
    auto ex = co_await asio::this_coro::executor;
    auto done = std::make_shared<async::LatchedNotifier>();
    // A task of its own, so that a step that ignores cancellation cannot hold
    // up the exit.
    asio::co_spawn(ex, run_steps(std::move(steps), done), asio::detached);
    auto finished = done->wait();
    auto timeout = sleep(bound);
    auto first = co_await (std::move(finished) || std::move(timeout));
    if (first.index() == 0) co_return true;
    log::warn("Gleanfold", "cleanup timed out; exiting anyway");
    co_return false;
}

}  // namespace gf::app
