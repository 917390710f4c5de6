#include "handlers/train/events.hpp"

#include "core/json_text.hpp"
#include "handlers/train/last_event_id.hpp"
#include "train/train_state.hpp"

#include <memory>
#include <vector>

namespace gf::handlers {

namespace asio = boost::asio;
namespace json = boost::json;

namespace training {

http::SseEvent train_line_event(std::uint64_t seq, const std::string& stream, const std::string& text) {
    json::object o;
    o["seq"] = seq;
    o["stream"] = stream;
    o["text"] = text;
    return http::SseEvent{"line", std::to_string(seq), core::to_ordered_json(o)};
}

std::optional<http::SseEvent> train_live_event(const train::TrainEvent& event, std::uint64_t high_water) {
    if (const auto* line = std::get_if<train::TrainLine>(&event)) {
        if (line->seq <= high_water) return std::nullopt;
        return train_line_event(line->seq, line->stream, line->text);
    }
    return http::SseEvent{train::train_event_name(event), std::nullopt, train::serialize_train_event(event)};
}

http::SseEvent train_skip_event(std::uint64_t skipped) {
    json::object o;
    o["stream"] = "stderr";
    o["text"] = "\u2026 " + std::to_string(skipped) + " line(s) skipped (output too fast)";
    return http::SseEvent{"line", std::nullopt, core::to_ordered_json(o)};
}

}  // namespace training

namespace {

struct TrainStream {
    async::Broadcast<train::TrainEvent>::Receiver receiver;
    std::vector<http::SseEvent> replay;
    std::uint64_t high_water = 0;
};

asio::awaitable<void> stream_training(std::shared_ptr<TrainStream> s, http::EventSink sink) {
    for (const auto& ev : s->replay) {
        auto op = sink.send(ev);
        if (!co_await std::move(op)) co_return;
    }
    s->replay = {};
    for (;;) {
        auto op = s->receiver.receive();
        auto got = co_await std::move(op);
        std::optional<http::SseEvent> out;
        if (auto* ev = std::get_if<train::TrainEvent>(&got)) out = training::train_live_event(*ev, s->high_water);
        else if (auto* lag = std::get_if<async::Lagged>(&got)) out = training::train_skip_event(lag->skipped);
        else co_return;
        if (!out) continue;
        auto sop = sink.send(*out);
        if (!co_await std::move(sop)) co_return;
    }
}

}  // namespace

asio::awaitable<http::Response> train_events(AppState state, http::Request& req) {
    std::uint64_t last_id = training::parse_last_event_id(req.header("last-event-id"));
    auto s = std::make_shared<TrainStream>();
    // Subscribed before the copy: a line pushed in between is in both and
    // the high-water mark drops its second copy.
    s->receiver = state.train->events.subscribe();
    std::vector<train::TrainLogLine> lines = state.train->log.copy();
    s->high_water = last_id;
    if (!lines.empty() && lines.back().seq > s->high_water) s->high_water = lines.back().seq;
    for (const auto& line : lines)
        if (line.seq > last_id) s->replay.push_back(training::train_line_event(line.seq, line.stream, line.text));
    co_return http::event_stream_reply([s](http::EventSink sink) { return stream_training(s, std::move(sink)); });
}

}  // namespace gf::handlers
