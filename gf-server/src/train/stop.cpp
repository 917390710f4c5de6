#include "train/stop.hpp"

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

asio::awaitable<void> shutdown_training(std::shared_ptr<TrainState> state, ShutdownWait wait) {
    auto stop = stop_training(state);
    if (!co_await std::move(stop)) co_return;
    for (int i = 0; i < wait.checks; ++i) {
        {
            auto op = state->child.lock();
            auto slot = co_await std::move(op);
            if (!*slot) co_return;
        }
        co_await async::sleep_for(wait.interval);
    }
}

}  // namespace gf::train
