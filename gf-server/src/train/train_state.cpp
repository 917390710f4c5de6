/*
 * Sets up the runner's paths and links the log ring, the event channel and the guarded status.
 */
#include "train/train_state.hpp"

namespace gf::train {

// summary_path_ reads config_, not the moved-from parameter, so config_ must stay declared first.
TrainState::TrainState(TrainConfig config)
    : config_(std::move(config)), summary_path_(config_.tmp_dir / "train_summary.json") {
    std::error_code ec;
    std::filesystem::create_directories(config_.tmp_dir, ec);
}

void push_train_log(TrainState& state, std::string stream, std::string text) {
    TrainLogLine line = state.log.push(std::move(stream), std::move(text));
    // Sent after the ring lock is gone; nobody listening is fine.
    state.events.send(TrainLine{line.seq, std::move(line.stream), std::move(line.text)});
}

asio::awaitable<TrainStatus> status_snapshot(std::shared_ptr<TrainState> state) {
    auto op = state->status.read();
    auto status = co_await std::move(op);
    // Copied while `status` still holds the lock.
    co_return *status;
}

}  // namespace gf::train
