#pragma once
// PyWorker: supervisor of the one Python scoring worker. It starts the script
// on first use, waits for its ready line, sends classify requests and matches
// their results, restarts it with backoff after failures and stops it at
// shutdown. Every operation is a coroutine on the runtime; none blocks a thread.
#include "curator/worker/error.hpp"
#include "curator/worker/output.hpp"
#include "curator/worker/status.hpp"

#include <boost/asio.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace gf::worker {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Time limits of the supervisor; tests shorten them.
struct WorkerLimits {
    std::chrono::steady_clock::duration ready_period = 5s;
    std::chrono::steady_clock::duration ready_silence = 180s;  // no stderr output for this long
    std::chrono::steady_clock::duration ready_total = 2700s;
    std::chrono::steady_clock::duration backoff_base = 5s;  // × 2^failures
    std::chrono::steady_clock::duration exit_grace = 3s;    // at shutdown
    // Longest wait for one result; unset: CLASSIFY_TIMEOUT_SECS (classify_timeout()).
    std::optional<std::chrono::steady_clock::duration> classify_timeout;
};

struct PyWorkerConfig {
    std::string python;            // interpreter: a path or a bare command name
    std::filesystem::path script;  // the worker script, already resolved
    std::filesystem::path home;    // app folder: the worker's working folder, base of relative paths
    // Keys start-up loaded from .env: secrets the worker has no business seeing.
    std::vector<std::string> dotenv_keys;
    // Set for the worker on top of the inherited environment (after the removals).
    std::map<std::string, std::string> extra_env;
    WorkerLimits limits;
};

// The outcome of one interpreter check (worker diagnostics).
struct WorkerCheck {
    std::string python;
    std::string script;
    bool python_ok = false;
    bool script_ok = false;
    bool operator==(const WorkerCheck&) const = default;
};

// A result together with the worker generation that produced it and the model
// version that generation announced; scores are cached under that version.
struct ClassifyReply {
    WorkerOutput output;
    std::uint64_t generation = 0;
    std::string model_version;
    // When the request line was flushed to the worker and when its reply
    // reached the caller: where a classify call's time went.
    std::chrono::steady_clock::time_point written{};
    std::chrono::steady_clock::time_point replied{};
};

class PyWorker {
public:
    explicit PyWorker(PyWorkerConfig config);
    ~PyWorker();
    PyWorker(const PyWorker&) = delete;
    PyWorker& operator=(const PyWorker&) = delete;

    const std::string& python() const;
    const std::filesystem::path& script() const;
    // The interpreter as it is started: relative paths with a folder part are
    // taken against the app folder; a bare command name stays for the PATH search.
    std::filesystem::path resolved_python() const;

    // Scores one image. Every failure is logged here and comes back as the
    // reason the image has no result, in words for the job log. While a worker
    // that died is restarting, the request waits for it (one classify timeout
    // at most); abandoning the call ends that wait.
    asio::awaitable<std::expected<ClassifyReply, std::string>> classify(std::string id, std::filesystem::path path);

    asio::awaitable<bool> is_available();
    asio::awaitable<ScoreState> score_state();
    asio::awaitable<WorkerStatus> status();
    asio::awaitable<std::optional<boost::json::value>> ready_info();
    asio::awaitable<std::optional<std::string>> probe_override();
    asio::awaitable<void> set_probe_override(std::optional<std::string> path);
    // The ready payload, starting the worker first when none is stored and
    // none runs; none when that start fails.
    asio::awaitable<std::optional<boost::json::value>> warm_up();
    asio::awaitable<void> restart();
    std::optional<std::string> last_error() const;
    std::vector<std::string> stderr_tail() const;
    std::uint32_t classify_timeouts() const;
    std::chrono::steady_clock::duration classify_timeout() const;

    // Interpreter and script check, cached for 30 s; restart empties the cache.
    asio::awaitable<WorkerCheck> worker_check();

    asio::awaitable<void> stop_worker();
    asio::awaitable<void> kill_wedged();
    // Refuses every later start, closes the worker's input, gives it the exit
    // grace (3 s) and then kills it.
    asio::awaitable<void> shutdown_worker();

    struct Shared;

private:
    std::shared_ptr<Shared> s_;
};

// The pipeline's classify call.
inline asio::awaitable<std::expected<ClassifyReply, std::string>> worker_classify(PyWorker& worker, std::string id,
                                                                      std::filesystem::path path) {
    return worker.classify(std::move(id), std::move(path));
}

// The shutdown cleanup step.
inline asio::awaitable<void> shutdown_worker(PyWorker& worker) { return worker.shutdown_worker(); }

// The blocking interpreter check: "--version" exits 0 within `limit`, and the
// script is a regular file. Runs on the blocking pool.
WorkerCheck python_version_check(const std::filesystem::path& python, const std::filesystem::path& script,
                                 const std::filesystem::path& home,
                                 std::chrono::steady_clock::duration limit = std::chrono::seconds(10));

}  // namespace gf::worker
