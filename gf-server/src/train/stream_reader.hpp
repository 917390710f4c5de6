#pragma once
// Turns one output pipe of the training child into numbered log lines.
#include "core/child_process.hpp"
#include "gf/async/notifier.hpp"
#include "train/train_state.hpp"

#include <boost/asio.hpp>

#include <cstddef>
#include <memory>
#include <string>

namespace gf::train {

// The longest line a step's output gives; a longer one becomes several.
inline constexpr std::size_t max_train_line_bytes = 64 * 1024;

// Runs until the pipe ends or fails, then sets `finished`.
asio::awaitable<void> train_stream_reader(std::shared_ptr<TrainState> state, core::Pipe pipe, std::string stream,
                                          std::shared_ptr<async::LatchedNotifier> finished);

}  // namespace gf::train
