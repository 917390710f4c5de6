#pragma once
// Work a handler starts that stands apart from its request (a run, a training
// step, the worker process) belongs on the runtime's shared loop, not on the
// one loop thread of the connection that asked for it.
#include "handlers/app_state.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace gf::handlers {

// Runs `op` on a strand of state.tasks (right here when there is none) and
// resumes the caller on its own executor. No cancellation crosses over: a
// signal emitted on the connection's thread must not reach a task running on
// another.
template <typename T>
boost::asio::awaitable<T> on_tasks(const AppState& state, boost::asio::awaitable<T> op) {
    namespace asio = boost::asio;
    if (!state.tasks) return op;
    return asio::co_spawn(asio::make_strand(state.tasks), std::move(op),
                          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

}  // namespace gf::handlers
