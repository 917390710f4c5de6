#include "train/stop.hpp"

#include "core/process_tree.hpp"
#include "gf/async/blocking.hpp"
#include "gf/async/race.hpp"

namespace gf::train {

asio::awaitable<bool> stop_training(std::shared_ptr<TrainState> state) {
    auto op = state->child.lock();
    auto slot = co_await std::move(op);
    if (!*slot) co_return false;
    state->stop_requested.store(true);
    // A child already reaped counts as ended; other failures leave the flag
    // set and the child to the waiter.
    (void)(*slot)->terminate();
    co_return true;
}

void end_step_processes(TrainState& state, std::chrono::milliseconds grace) {
    std::optional<StepProcesses> step;
    {
        std::lock_guard lock(state.step_mutex);
        step = state.step;
    }
    if (!step) return;
    core::end_descendants(step->pid, step->mark, grace);
    std::lock_guard lock(state.step_mutex);
    if (state.step && state.step->mark == step->mark) state.step.reset();
}

asio::awaitable<void> shutdown_training(std::shared_ptr<TrainState> state, ShutdownWait wait) {
    auto stop = stop_training(state);
    const bool stopping = co_await std::move(stop);
    for (int i = 0; stopping && i < wait.checks; ++i) {
        {
            auto op = state->child.lock();
            auto slot = co_await std::move(op);
            if (!*slot) break;
        }
        co_await async::sleep_for(wait.interval);
    }
    // The server is about to go: nothing of the step may stay behind, not
    // even a helper still within its grace.
    auto end = async::run_blocking([state] { end_step_processes(*state, std::chrono::milliseconds(0)); });
    (void)co_await std::move(end);
}

}  // namespace gf::train
