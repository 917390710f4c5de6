/*
 * Asks the training state to stop its step and reports the outcome; a false result is still a 200
 * reply.
 */
#include "handlers/train/stop.hpp"

#include "train/stop.hpp"

namespace gf::handlers {

boost::asio::awaitable<http::Response> train_stop(const AppState& state, http::Request&) {
    auto op = train::stop_training(state.train);
    bool stopped = co_await std::move(op);
    boost::json::object reply;
    reply["stopped"] = stopped;
    co_return http::json_reply(200, reply);
}

}  // namespace gf::handlers
