#pragma once
// Starting one training step as a child process: the running check, the
// script check, the start itself and the reset of the runner.
#include "train/train_kind.hpp"
#include "train/train_state.hpp"

#include <boost/asio.hpp>

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace gf::train {

struct TrainLaunch {
    TrainKind kind;
    // The step's arguments after the script; "--json-out" is added here.
    std::vector<std::string> args;
};

// Why a step did not start; always answered 409 BUSY.
struct LaunchRefusal {
    std::string message;
};

// On success the child is in the slot, `start` is published, and both output
// readers and the exit waiter run.
asio::awaitable<std::expected<void, LaunchRefusal>> launch_training(std::shared_ptr<TrainState> state,
                                                                    TrainLaunch launch);

// The status `command` text: words joined by single blanks, no quoting.
std::string command_text(const std::string& python, const std::string& script, const std::vector<std::string>& args);

}  // namespace gf::train
