#include "app/cleanup.hpp"

#include "curator/pipeline/run.hpp"
#include "gf/async/notifier.hpp"
#include "store/catalog.hpp"
#include "gf/log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <optional>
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

namespace {

namespace fs = std::filesystem;

// ".{name}.{32 hex}.part" (a dataset being built) or ".{name}.{32 hex}.old"
// (a replaced one): the dataset's name, or nothing for any other name.
std::optional<std::string_view> export_leftover_of(std::string_view name, std::string_view suffix) {
    if (!name.starts_with('.') || !name.ends_with(suffix)) return std::nullopt;
    std::string_view stem = name.substr(0, name.size() - suffix.size());
    const auto dot = stem.rfind('.');
    if (dot == std::string_view::npos || dot < 2) return std::nullopt;
    std::string_view hex = stem.substr(dot + 1);
    if (hex.size() != 32 || !std::all_of(hex.begin(), hex.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        }))
        return std::nullopt;
    return stem.substr(1, dot - 1);
}

bool export_leftover(const fs::directory_entry& e) {
    std::error_code ec;
    if (e.is_symlink(ec) || ec || !e.is_directory(ec) || ec) return false;
    const std::string name = e.path().filename().native();
    if (export_leftover_of(name, ".part")) return true;
    // A replaced dataset is only a leftover once its successor is in place:
    // when putting that one in failed and the old one could not be moved
    // back, this folder is the user's only copy.
    auto dataset = export_leftover_of(name, ".old");
    return dataset && fs::is_directory(e.path().parent_path() / *dataset, ec) && !ec;
}

// Removes the entries directly in `dir` that `leftover` picks and that were
// last changed before `start` (newer ones belong to work under way), then
// logs `message` once with their count when there were any.
std::size_t sweep_leftovers(const fs::path& dir, fs::file_time_type start, bool (*leftover)(const fs::directory_entry&),
                            std::string_view message) {
    std::vector<fs::path> doomed;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code fec;
        if (!leftover(*it)) continue;
        const auto changed = it->last_write_time(fec);
        if (!fec && changed < start) doomed.push_back(it->path());
    }
    std::size_t removed = 0;
    for (const auto& p : doomed) {
        std::error_code fec;
        fs::remove_all(p, fec);
        if (!fec) ++removed;
    }
    if (removed > 0)
        log::info("Gleanfold", message,
                  {{"count", static_cast<std::uint64_t>(removed)}, log::display("folder", dir.string())});
    return removed;
}

}  // namespace

std::size_t remove_partial_downloads(const fs::path& cache_dir, fs::file_time_type start) {
    auto part = [](const fs::directory_entry& e) {
        std::error_code ec;
        return e.path().extension() == ".part" && e.is_regular_file(ec) && !ec;
    };
    // The full-size copies the library keeps are written the same way, one
    // folder down.
    return sweep_leftovers(cache_dir, start, part, "removed leftover partial downloads from the cache") +
           sweep_leftovers(cache_dir / "full", start, part, "removed leftover partial downloads from the cache");
}

std::size_t remove_partial_settings(const fs::path& home, fs::file_time_type start) {
    // A save cut short by a kill leaves ".{name}.{pid}.{n}.tmp" beside the file.
    return sweep_leftovers(
        home, start,
        [](const fs::directory_entry& e) {
            const std::string name = e.path().filename().native();
            if (!name.starts_with('.') || !name.ends_with(".tmp")) return false;
            std::string_view stem(name);
            stem.remove_suffix(4);
            auto digits = [](std::string_view d) {
                return !d.empty() && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
            };
            const auto n = stem.rfind('.');
            if (n == std::string_view::npos || !digits(stem.substr(n + 1))) return false;
            stem = stem.substr(0, n);
            const auto pid = stem.rfind('.');
            if (pid == std::string_view::npos || pid < 2 || !digits(stem.substr(pid + 1))) return false;
            std::error_code ec;
            return e.is_regular_file(ec) && !ec && !e.is_symlink(ec);
        },
        "removed leftover partial settings files");
}

std::size_t remove_partial_exports(const fs::path& datasets_dir, fs::file_time_type start) {
    return sweep_leftovers(
        datasets_dir, start,
        export_leftover, "removed leftover export folders");
}

asio::awaitable<void> begin_stopping_runs(std::shared_ptr<store::Catalog> catalog) {
    if (catalog) catalog->stop_waiting();
    curator::cancel_all_runs();
    co_return;
}

asio::awaitable<void> wait_for_runs() {
    // The cleanup's own bound ends this wait when a run cannot stop.
    auto wait = curator::wait_for_runs(cleanup_bound);
    co_await std::move(wait);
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
