// The interpreter check behind the worker diagnostics, cached for 30 s.
#include "curator/worker/worker_state.hpp"

#include "gf/async/blocking.hpp"
#include "gf/base/utf8.hpp"

namespace gf::worker {
namespace {

constexpr auto check_fresh_for = std::chrono::seconds(30);

asio::awaitable<void> version_wait(core::Child& child, WorkerCheck& check, std::chrono::steady_clock::duration time_limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(co_await asio::this_coro::executor, time_limit);
    // Whichever finishes first ends the race and cancels the other; index 0 means the child exited
    // before the time limit.
    auto raced = co_await (child.wait() || limit.async_wait(asio::use_awaitable));
    if (auto* status = std::get_if<0>(&raced)) {
        // A failed wait and an unsuccessful exit both count as a broken interpreter.
        check.python_ok = *status && (*status)->success();
    } else {
        child.terminate();
        check.python_ok = false;
    }
}

// A relative script is taken from home: "/srv/gf" and "w/main.py" give "/srv/gf/w/main.py". An
// absolute script, or an empty home, leaves the path as configured.
std::filesystem::path script_path(const PyWorkerConfig& c) {
    if (c.script.is_absolute() || c.home.empty()) return c.script;
    return c.home / c.script;
}

}  // namespace

WorkerCheck python_version_check(const std::filesystem::path& python, const std::filesystem::path& script,
                                 const std::filesystem::path& home, std::chrono::steady_clock::duration limit) {
    WorkerCheck check;
    check.python = base::lossy_utf8(python.native());
    check.script = base::lossy_utf8(script.native());
    std::error_code ec;
    // The error_code overload turns a missing or unreadable path into false instead of an
    // exception.
    check.script_ok = std::filesystem::is_regular_file(script, ec);

    core::ChildOptions options;
    options.program = python;
    options.args = {"--version"};
    if (!home.empty()) options.working_dir = home;
    options.in = core::Stdio::inherit;
    options.out = core::Stdio::null;
    options.err = core::Stdio::null;
    asio::io_context io;  // no pipes: the executor only carries the child handle
    auto child = core::spawn_child(io.get_executor(), options);
    if (!child) return check;
    // An interpreter that never exits would otherwise hold a pool thread and
    // the diagnostics request for good; past the limit it counts as broken.
    asio::co_spawn(io, version_wait(*child, check, limit), asio::detached);
    // Blocks this thread until version_wait has finished, so its references to child and check
    // stay valid throughout.
    io.run();
    return check;
}

asio::awaitable<WorkerCheck> PyWorker::worker_check() {
    {
        // The guard lives only in this block, so the lock is not held during the slow check.
        // Callers that miss the cache together each run a check, and the last one to store wins.
        auto lock = s_->check_cache.lock();
        auto cache = co_await std::move(lock);
        auto now = std::chrono::steady_clock::now();
        // An entry 29 s old is returned; one of exactly 30 s is checked again.
        if (*cache && ((*cache)->first > now || now - (*cache)->first < check_fresh_for)) co_return (*cache)->second;
    }
    std::filesystem::path python = resolved_python();
    std::filesystem::path script = script_path(s_->config);
    std::filesystem::path home = s_->config.home;
    // The check blocks its thread, so it runs off the event loop, with its own copies of the
    // paths.
    auto task = async::run_blocking([python, script, home] { return python_version_check(python, script, home); });
    auto ran = co_await std::move(task);
    WorkerCheck result;
    if (ran) {
        result = std::move(*ran);
    } else {
        // Without a result from the blocking job, both checks are reported as failed, with the
        // configured interpreter rather than the resolved one.
        result = WorkerCheck{s_->config.python, base::lossy_utf8(script.native()), false, false};
    }
    // Failed results are cached too, and their age counts from the end of the check.
    auto lock = s_->check_cache.lock();
    auto cache = co_await std::move(lock);
    *cache = std::pair{std::chrono::steady_clock::now(), result};
    co_return result;
}

}  // namespace gf::worker
