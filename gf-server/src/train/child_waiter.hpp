#pragma once
// Notices the end of the training child, lets its output drain, and records
// the outcome: final status, summary, and the `done` event.
#include "gf/async/notifier.hpp"
#include "train/train_state.hpp"

#include <boost/asio.hpp>

#include <chrono>
#include <memory>
#include <vector>

namespace gf::train {

// How long the end of a step waits for each output reader.
inline constexpr std::chrono::seconds reader_drain_limit{5};

// Readers in order: standard output's first. Spawn on a strand.
asio::awaitable<void> train_child_waiter(std::shared_ptr<TrainState> state,
                                         std::vector<std::shared_ptr<async::LatchedNotifier>> readers);

}  // namespace gf::train
