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

std::size_t remove_partial_downloads(const std::filesystem::path& cache_dir, std::filesystem::file_time_type start) {
    namespace fs = std::filesystem;
    std::size_t removed = 0;
    std::error_code ec;
    fs::directory_iterator it(cache_dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (p.extension() != ".part") continue;
        std::error_code fec;
        if (!it->is_regular_file(fec) || fec) continue;
        const auto written = it->last_write_time(fec);
        if (fec || written >= start) continue;  // a newer one belongs to a download under way
        if (fs::remove(p, fec) && !fec) ++removed;
    }
    if (removed > 0)
        log::info("Gleanfold", "removed leftover partial downloads from the cache",
                  {{"count", static_cast<std::uint64_t>(removed)}, log::display("folder", cache_dir.string())});
    return removed;
}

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
