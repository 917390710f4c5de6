#include "app/cleanup.hpp"

#include "gf/async/notifier.hpp"
#include "gf/log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>
#include <string_view>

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

namespace {

// ".{name}.{32 hex}.part" or ".old": the names export staging folders get.
bool export_leftover_name(std::string_view name) {
    for (std::string_view suffix : {std::string_view(".part"), std::string_view(".old")}) {
        if (!name.starts_with('.') || !name.ends_with(suffix)) continue;
        std::string_view stem = name.substr(0, name.size() - suffix.size());
        const auto dot = stem.rfind('.');
        if (dot == std::string_view::npos || dot < 2) continue;
        std::string_view hex = stem.substr(dot + 1);
        if (hex.size() == 32 && std::all_of(hex.begin(), hex.end(), [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
            }))
            return true;
    }
    return false;
}

}  // namespace

std::size_t remove_partial_exports(const std::filesystem::path& datasets_dir, std::filesystem::file_time_type start) {
    namespace fs = std::filesystem;
    std::size_t removed = 0;
    std::error_code ec;
    fs::directory_iterator it(datasets_dir, ec), end;
    std::vector<fs::path> doomed;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code fec;
        if (!export_leftover_name(it->path().filename().native())) continue;
        if (!it->is_directory(fec) || fec || it->is_symlink(fec)) continue;
        const auto changed = it->last_write_time(fec);
        if (fec || changed >= start) continue;
        doomed.push_back(it->path());
    }
    for (const auto& p : doomed) {
        std::error_code fec;
        fs::remove_all(p, fec);
        if (!fec) ++removed;
    }
    if (removed > 0)
        log::info("Gleanfold", "removed leftover export folders",
                  {{"count", static_cast<std::uint64_t>(removed)}, log::display("folder", datasets_dir.string())});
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
