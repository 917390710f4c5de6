/*
 * Streams training output to a browser as server-sent events. A new client first gets the logged
 * lines after its last seen id, then live events from a broadcast, where a high-water mark drops
 * lines the replay already covered. The stream state is shared by the reply callback and the
 * feed's two functions: one waits for an event, the other drains what is ready, and both append
 * wire text to the same batch.
 */
#include "handlers/train/events.hpp"

#include "core/json_text.hpp"
#include "handlers/train/last_event_id.hpp"
#include "http/event_batch.hpp"
#include "train/train_state.hpp"

#include <memory>
#include <vector>

namespace gf::handlers {

namespace asio = boost::asio;
namespace json = boost::json;

namespace training {

// The sequence number is also the event id, which a browser sends back as Last-Event-ID when it
// reconnects; the replay then starts after it.
http::SseEvent train_line_event(std::uint64_t seq, const std::string& stream, const std::string& text) {
    json::object o;
    o["seq"] = seq;
    o["stream"] = stream;
    o["text"] = text;
    return http::SseEvent{"line", std::to_string(seq), core::to_ordered_json(o)};
}

// Only lines carry a sequence number, so only they can be dropped as duplicates; other events pass
// whatever the mark is.
std::optional<http::SseEvent> train_live_event(const train::TrainEvent& event, std::uint64_t high_water) {
    if (const auto* line = std::get_if<train::TrainLine>(&event)) {
        if (line->seq <= high_water) return std::nullopt;
        return train_line_event(line->seq, line->stream, line->text);
    }
    return http::SseEvent{train::train_event_name(event), std::nullopt, train::serialize_train_event(event)};
}

// Has no id, so the browser keeps the id of the last real line it received.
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
    std::string replay;  // wire form
    // Live lines with a seq up to this one are dropped.
    std::uint64_t high_water = 0;
    // Scratch space for ready_events, emptied after each slice.
    std::vector<train::TrainEvent> pending;
};

// Events taken from the broadcast at once while catching up.
constexpr std::size_t slice = 64;

void append_event(std::string& wire, const http::SseEvent& ev) { http::append_sse(wire, ev.event, ev.data, ev.id); }

void append_live(std::string& wire, const train::TrainEvent& event, std::uint64_t high_water) {
    if (auto out = training::train_live_event(event, high_water)) append_event(wire, *out);
}

// False when the channel is closed.
bool append_received(std::string& wire, const async::Received<train::TrainEvent>& got, std::uint64_t high_water) {
    if (auto* ev = std::get_if<train::TrainEvent>(&got)) {
        append_live(wire, *ev, high_water);
        return true;
    }
    if (auto* lag = std::get_if<async::Lagged>(&got)) {
        append_event(wire, training::train_skip_event(lag->skipped));
        return true;
    }
    return false;
}

// True means the channel is still open, not that text was added: a duplicate line leaves the wire
// unchanged.
asio::awaitable<bool> next_event(std::shared_ptr<TrainStream> s, std::string& wire) {
    auto op = s->receiver.receive();
    auto got = co_await std::move(op);
    co_return append_received(wire, got, s->high_water);
}

// The limit is checked between slices, so the text can pass it by up to one slice of events. False
// means the channel closed; text appended before that stays in the wire.
bool ready_events(TrainStream& s, std::string& wire, std::size_t limit) {
    while (wire.size() < limit) {
        if (s.receiver.try_receive_many(s.pending, slice) > 0) {
            for (const auto& ev : s.pending) append_live(wire, ev, s.high_water);
            s.pending.clear();
            continue;
        }
        // When the bulk call takes nothing, this single receive tells an empty channel, which ends
        // the loop, from a lag notice or a close.
        auto more = s.receiver.try_receive();
        if (!more) break;
        if (!append_received(wire, *more, s.high_water)) return false;
    }
    return true;
}

// Output comes in bursts of thousands of lines a second: it is written in
// batches, as the curate stream does, so a local page keeps up.
asio::awaitable<void> stream_training(std::shared_ptr<TrainStream> s, http::EventSink sink) {
    // The closures hold the shared pointer, so the receiver lives as long as the feed does.
    http::BatchedFeed feed;
    feed.next = [s](std::string& wire) { return next_event(s, wire); };
    feed.ready = [s](std::string& wire, std::size_t limit) { return ready_events(*s, wire, limit); };
    std::string replay = std::move(s->replay);
    auto op = http::send_batched(std::move(sink), std::move(replay), std::move(feed));
    co_await std::move(op);
}

}  // namespace

asio::awaitable<http::Response> train_events(const AppState& state, http::Request& req) {
    std::uint64_t last_id = training::parse_last_event_id(req.header("last-event-id"));
    auto s = std::make_shared<TrainStream>();
    // Subscribed before the copy: a line pushed in between is in both and
    // the high-water mark drops its second copy.
    s->receiver = state.train->events.subscribe();
    std::vector<train::TrainLogLine> lines = state.train->log.copy();
    s->high_water = last_id;
    if (!lines.empty() && lines.back().seq > s->high_water) s->high_water = lines.back().seq;
    for (const auto& line : lines)
        if (line.seq > last_id) append_event(s->replay, training::train_line_event(line.seq, line.stream, line.text));
    co_return http::event_stream_reply([s](http::EventSink sink) { return stream_training(s, std::move(sink)); });
}

}  // namespace gf::handlers
