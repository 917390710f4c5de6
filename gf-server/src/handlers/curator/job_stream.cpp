#include "handlers/curator/job_stream.hpp"

#include <chrono>

namespace gf::handlers {

namespace asio = boost::asio;

asio::awaitable<JobSnapshot> job_snapshot(curator::CuratorJob& job, bool worker_available,
                                          async::Broadcast<curator::SharedJobEvent>::Receiver receiver) {
    JobSnapshot snap{std::move(receiver), {}};
    curator::RunStats stats;
    {
        auto op = job.stats.read();
        auto g = co_await std::move(op);
        stats = *g;
    }
    curator::JobEvent status = curator::StatusEvent{stats};
    snap.events.push_back(curator::job_event_to_sse(status));
    // Only copies are made under the lock; serializing waits until writers are free again.
    std::vector<curator::JobEvent> items;
    {
        auto op = job.items.read();
        auto table = co_await std::move(op);
        items.reserve(table->size());
        for (const auto& [id, item] : *table) items.emplace_back(curator::item_event_of(item, worker_available));
    }
    snap.events.reserve(items.size() + 1);
    for (const auto& ev : items) snap.events.push_back(curator::job_event_to_sse(ev));
    co_return snap;
}

namespace {

// A stream that falls behind catches up in large writes: what is already
// waiting is sent together, up to this many bytes per write.
constexpr std::size_t batch_bytes = 64 * 1024;
// A busy run sends thousands of events a second; a page needs them no faster
// than it can paint. Events that follow a write within this interval wait for
// the next one, so each follower costs a few writes a second, not one per event.
constexpr auto gather_interval = std::chrono::milliseconds(20);
// Events taken from the broadcast at once while catching up.
constexpr std::size_t slice = 64;

// Event names are never empty; an empty one is the conversion's "nothing".
void append_event(std::string& wire, const curator::SseEvent& ev) {
    if (!ev.event.empty()) http::append_sse(wire, ev.event, ev.data);
}

std::string wire_of(const curator::SseEvent& ev) {
    std::string out;
    append_event(out, ev);
    return out;
}

void append_shared(std::string& wire, const curator::SharedJobEvent& ev) { wire += ev->wire(wire_of); }

using Received = async::Received<curator::SharedJobEvent>;

// False when the job's channel is closed.
bool append_received(std::string& wire, const Received& got) {
    if (auto* ev = std::get_if<curator::SharedJobEvent>(&got)) {
        append_shared(wire, *ev);
        return true;
    }
    if (auto* lag = std::get_if<async::Lagged>(&got)) {
        curator::JobEvent resync = curator::ResyncEvent{lag->skipped};
        append_event(wire, curator::job_event_to_sse(resync));
        return true;
    }
    return false;
}

// Room for a full batch and the slice that may overrun it, taken at once:
// grown by doubling instead, every batch would be copied a dozen times.
void fresh_batch(std::string& wire) {
    wire = std::string();
    wire.reserve(batch_bytes + batch_bytes / 2);
}

asio::awaitable<bool> send_wire(const http::EventSink& sink, std::string& wire) {
    if (wire.empty()) co_return true;
    auto op = sink.send_text(std::move(wire));
    fresh_batch(wire);
    co_return co_await std::move(op);
}

asio::awaitable<void> stream_job(std::shared_ptr<JobSnapshot> snap, http::EventSink sink) {
    std::string wire;
    fresh_batch(wire);
    for (const auto& ev : snap->events) {
        append_event(wire, ev);
        if (wire.size() >= batch_bytes) {
            auto op = send_wire(sink, wire);
            if (!co_await std::move(op)) co_return;
        }
    }
    snap->events = {};
    {
        auto op = send_wire(sink, wire);
        if (!co_await std::move(op)) co_return;
    }
    asio::steady_timer gather(co_await asio::this_coro::executor);
    auto last_write = std::chrono::steady_clock::time_point{};
    std::vector<curator::SharedJobEvent> pending;
    for (;;) {
        auto op = snap->receiver.receive();
        auto got = co_await std::move(op);
        bool open = append_received(wire, got);
        if (open && std::chrono::steady_clock::now() - last_write < gather_interval) {
            gather.expires_at(last_write + gather_interval);
            auto wait = gather.async_wait(asio::use_awaitable);
            co_await std::move(wait);
        }
        // The backlog is taken a slice at a time, under one lock per slice:
        // twenty followers taking it event by event would keep the run
        // waiting on the broadcast's lock.
        while (open && wire.size() < batch_bytes) {
            if (snap->receiver.try_receive_many(pending, slice) > 0) {
                for (const auto& ev : pending) append_shared(wire, ev);
                pending.clear();
                continue;
            }
            auto more = snap->receiver.try_receive();
            if (!more) break;
            open = append_received(wire, *more);
        }
        auto sop = send_wire(sink, wire);
        if (!co_await std::move(sop) || !open) co_return;
        last_write = std::chrono::steady_clock::now();
    }
}

asio::awaitable<void> stream_zero_status(http::EventSink sink) {
    std::string data = curator::serialize_run_stats(curator::RunStats{});
    auto op = sink.send(std::string_view("status"), std::string_view(data));
    if (!co_await std::move(op)) co_return;
    // Cancelled when the client goes away or the server stops.
    asio::steady_timer idle(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    auto wait = idle.async_wait(asio::use_awaitable);
    co_await std::move(wait);
}

}  // namespace

http::EventProducer job_event_stream(JobSnapshot snapshot) {
    auto snap = std::make_shared<JobSnapshot>(std::move(snapshot));
    return [snap](http::EventSink sink) { return stream_job(snap, std::move(sink)); };
}

http::EventProducer zero_status_stream() {
    return [](http::EventSink sink) { return stream_zero_status(std::move(sink)); };
}

}  // namespace gf::handlers
