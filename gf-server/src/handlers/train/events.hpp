#pragma once
// GET /train/events: the training log as server-sent events, replayed from
// the ring after the client's last id, then live.
#include "handlers/app_state.hpp"
#include "http/event_stream.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "train/train_event.hpp"

#include <boost/asio.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace gf::handlers {

boost::asio::awaitable<http::Response> train_events(const AppState& state, http::Request& req);

namespace training {

// event "line", id = seq, data {"seq","stream","text"}.
http::SseEvent train_line_event(std::uint64_t seq, const std::string& stream, const std::string& text);

// What one live event becomes on a stream opened at `high_water`: nothing
// for lines the client already has.
std::optional<http::SseEvent> train_live_event(const train::TrainEvent& event, std::uint64_t high_water);

// The line shown in place of `skipped` events lost to a slow connection.
http::SseEvent train_skip_event(std::uint64_t skipped);

}  // namespace training

}  // namespace gf::handlers
