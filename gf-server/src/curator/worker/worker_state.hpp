#pragma once
// The shared state behind a PyWorker, seen by the supervisor, the readers and
// the classify path. Lock order: slot before in_flight and before status;
// plain mutexes are held only for a copy or a store.
#include "core/child_process.hpp"
#include "curator/worker/py_worker.hpp"

#include "gf/async/mutex.hpp"
#include "gf/async/oneshot.hpp"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace gf::worker {

inline constexpr std::string_view log_target = "Gleanfold::curator::worker";
inline constexpr std::size_t tail_lines = 60;

// One caller waiting for a result. `holder` expires when the caller's frame
// is gone (it finished, timed out or was cancelled).
struct Waiter {
    std::uint64_t ticket = 0;
    std::weak_ptr<void> holder;
    async::OneshotSender<WorkerOutput> reply;
};

// One id the worker owes results for. Callers asking for the same file share
// the request already written; a line written for another file whose callers
// all left is still answered first, and that answer is dropped.
struct PendingRequest {
    std::filesystem::path path;
    std::vector<Waiter> waiters;
    std::size_t stale = 0;  // results still owed for an earlier file of this id

    bool has_live_waiter() const {
        for (const auto& w : waiters)
            if (!w.holder.expired()) return true;
        return false;
    }
};

using InFlight = async::MutexCell<std::map<std::string, PendingRequest>>;

// Facts of one spawn that outlive its slot entry.
struct Generation {
    std::uint64_t number = 0;
    mutable std::mutex mu;
    std::string model_version = "unknown";  // set from the ready payload

    // What the stdout reader took from the pipe and what it has finished
    // with: a request is judged timed out only once everything the worker
    // had written by then has been handled.
    std::atomic<int> stdout_fd{-1};
    std::atomic<std::uint64_t> bytes_read{0};
    std::atomic<std::uint64_t> bytes_handled{0};
    std::atomic<bool> stdout_ended{false};

    std::string version() const {
        std::lock_guard lock(mu);
        return model_version;
    }
};

struct RunningWorker {
    core::Child child;
    core::Pipe stdin_pipe;
    std::shared_ptr<InFlight> in_flight;
    std::shared_ptr<Generation> generation;
};

struct StderrTail {
    mutable std::mutex mu;
    std::deque<std::string> lines;
};

// On the awake clock (core/awake_clock.hpp): a pause of ours is no silence of the worker's.
struct LastActivity {
    std::mutex mu;
    std::chrono::steady_clock::time_point at;
};

struct PyWorker::Shared {
    PyWorkerConfig config;
    async::MutexCell<std::optional<RunningWorker>> slot;
    async::MutexCell<WorkerStatus> status;
    std::atomic<std::uint32_t> classify_timeouts{0};
    async::MutexCell<std::optional<boost::json::value>> ready_payload;
    async::MutexCell<std::optional<std::pair<std::chrono::steady_clock::time_point, WorkerCheck>>> check_cache;
    async::MutexCell<std::optional<std::string>> probe_path;
    std::shared_ptr<StderrTail> tail = std::make_shared<StderrTail>();
    mutable std::mutex last_error_mu;
    std::optional<std::string> last_error;
    std::atomic<std::uint64_t> next_generation{1};
    std::atomic<std::uint64_t> next_ticket{1};
    std::atomic<bool> shutting_down{false};
};

using SlotGuard = async::MutexCell<std::optional<RunningWorker>>::Guard;

// Starts a worker into the locked, empty slot.
asio::awaitable<std::expected<void, WorkerError>> ensure_worker(const std::shared_ptr<PyWorker::Shared>& s,
                                                                 SlotGuard& slot);

// Waits for the child's exit in the background and drops it.
void reap_child(const asio::any_io_executor& ex, core::Child child);
// The same, but kills the child when it has not exited within `grace`.
void reap_child_after(const asio::any_io_executor& ex, core::Child child, std::chrono::steady_clock::duration grace);

void push_stderr_tail(StderrTail& tail, std::string line);

// The reader tasks of one spawn; both end by themselves when their pipe ends.
// The stderr reader sends on `done` when its pipe has ended.
asio::awaitable<void> worker_stderr_reader(core::Pipe pipe, std::shared_ptr<StderrTail> tail,
                                           std::shared_ptr<LastActivity> last_activity,
                                           async::OneshotSender<bool> done);
asio::awaitable<void> worker_stdout_reader(core::Pipe pipe, std::weak_ptr<PyWorker::Shared> shared,
                                           std::shared_ptr<InFlight> in_flight,
                                           async::OneshotSender<bool> ready_signal,
                                           std::shared_ptr<Generation> generation);

// The variable that names the native pixel statistics to the worker, and
// the library the build installs for it.
inline constexpr const char* pixel_core_env = "GF_PIXEL_CORE";
inline constexpr std::string_view pixel_core_library = "gf-pixel";

// The environment the worker starts with: the bundled pixel core named in it
// unless the server's environment or the configuration names one already.
core::Environment worker_environment(const PyWorkerConfig& config, const std::optional<std::filesystem::path>& probe);

}  // namespace gf::worker
