#pragma once
// Ending the running training step: on request, and at shutdown.
#include "train/train_state.hpp"

#include <boost/asio.hpp>

#include <chrono>
#include <memory>

namespace gf::train {

// True when a child was present and has been told to end (its whole
// process group is killed). Does not wait for the exit: the exit waiter
// records it as stopped.
asio::awaitable<bool> stop_training(std::shared_ptr<TrainState> state);

// Ends every process of the step that is still there (SIGTERM, SIGKILL
// after `grace`) and forgets the step. Blocking.
void end_step_processes(TrainState& state, std::chrono::milliseconds grace);

struct ShutdownWait {
    int checks = 25;
    std::chrono::milliseconds interval{100};
};

// The cleanup step: stop, then watch the child slot until the waiter has
// emptied it, at most `wait.checks` times; then kills whatever of the step
// is left.
asio::awaitable<void> shutdown_training(std::shared_ptr<TrainState> state, ShutdownWait wait = {});

}  // namespace gf::train
