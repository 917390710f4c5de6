#pragma once
// TrainState: the one training runner of the process. At most one training
// script runs at a time; its output lands in a numbered ring and, with the
// start and end of each step, on a broadcast channel for the event streams.
#include "core/child_process.hpp"
#include "gf/async/broadcast.hpp"
#include "gf/async/mutex.hpp"
#include "gf/async/rwlock.hpp"
#include "train/log_ring.hpp"
#include "train/train_event.hpp"
#include "train/train_status.hpp"

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace gf::train {

namespace asio = boost::asio;

inline constexpr std::size_t train_event_capacity = 4096;

struct TrainConfig {
    std::string python;                 // interpreter text, as AppInfo shows it
    std::filesystem::path tmp_dir;      // holds train_summary.json
    std::filesystem::path home;         // the scripts' working folder
    std::filesystem::path scripts_dir;  // PY_DIR, resolved
    // Variables the scripts must not see (the keys loaded from .env).
    std::vector<std::string> hidden_env;
    // The app's files no step may write (catalog, settings); the label
    // file is known from the label store.
    std::vector<std::filesystem::path> own_files;
    // How long the helpers a step left behind get to end after SIGTERM
    // before they are killed.
    std::chrono::milliseconds helper_grace{2000};
};

// The processes of the running step: its child's pid and the environment
// mark its helpers inherit.
struct StepProcesses {
    int pid = -1;
    std::string mark;
};

class TrainState {
public:
    // Creates the tmp folder (errors are ignored: the start reports them).
    explicit TrainState(TrainConfig config);
    TrainState(const TrainState&) = delete;
    TrainState& operator=(const TrainState&) = delete;

    const TrainConfig& config() const { return config_; }
    const std::string& python() const { return config_.python; }
    const std::filesystem::path& summary_path() const { return summary_path_; }

    // Lock order: status (write), then child. The exit waiter and stop take
    // child alone.
    async::RwCell<TrainStatus> status;
    async::MutexCell<std::optional<core::Child>> child;
    std::atomic<bool> stop_requested{false};
    // Set by a start, cleared once every process of the step has ended.
    std::mutex step_mutex;
    std::optional<StepProcesses> step;
    LogRing log;
    async::Broadcast<TrainEvent> events{train_event_capacity};

private:
    TrainConfig config_;
    std::filesystem::path summary_path_;
};

// Numbers and stores one output line, then publishes it.
void push_train_log(TrainState& state, std::string stream, std::string text);

// A copy of the status taken under the read lock.
asio::awaitable<TrainStatus> status_snapshot(std::shared_ptr<TrainState> state);

}  // namespace gf::train
