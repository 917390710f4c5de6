#pragma once
// The shutdown cleanup: steps run one after the other under one time bound.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <vector>

namespace gf::app {

namespace asio = boost::asio;

using CleanupStep = std::function<asio::awaitable<void>()>;

inline constexpr std::chrono::seconds cleanup_bound{10};

// Runs the steps in order on a task of its own; when `bound` passes first the
// task is left behind wherever it stands, "cleanup timed out; exiting anyway"
// is logged and false returned.
asio::awaitable<bool> run_cleanup(std::vector<CleanupStep> steps,
                                  std::chrono::steady_clock::duration bound = cleanup_bound);

}  // namespace gf::app
