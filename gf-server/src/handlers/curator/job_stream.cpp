#include "handlers/curator/job_stream.hpp"

#include "http/event_batch.hpp"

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

// The snapshot goes out in writes of about a batch each; the live events in
// the batched loop every follower of a busy feed shares.
const http::BatchPacing pacing{};
// Events taken from the broadcast at once while catching up: twenty
// followers taking the backlog event by event would keep the run waiting on
// the broadcast's lock.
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

struct LiveJob {
    std::shared_ptr<JobSnapshot> snap;
    std::vector<curator::SharedJobEvent> pending;
};

asio::awaitable<bool> next_job_event(std::shared_ptr<LiveJob> live, std::string& wire) {
    auto op = live->snap->receiver.receive();
    auto got = co_await std::move(op);
    co_return append_received(wire, got);
}

bool ready_job_events(LiveJob& live, std::string& wire, std::size_t limit) {
    auto& receiver = live.snap->receiver;
    while (wire.size() < limit) {
        if (receiver.try_receive_many(live.pending, slice) > 0) {
            for (const auto& ev : live.pending) append_shared(wire, ev);
            live.pending.clear();
            continue;
        }
        auto more = receiver.try_receive();
        if (!more) break;
        if (!append_received(wire, *more)) return false;
    }
    return true;
}

asio::awaitable<void> stream_job(std::shared_ptr<JobSnapshot> snap, http::EventSink sink) {
    std::string wire;
    http::fresh_batch(wire, pacing);
    for (const auto& ev : snap->events) {
        append_event(wire, ev);
        if (wire.size() >= pacing.batch_bytes) {
            auto op = sink.send_text(std::move(wire));
            http::fresh_batch(wire, pacing);
            if (!co_await std::move(op)) co_return;
        }
    }
    snap->events = {};
    auto live = std::make_shared<LiveJob>();
    live->snap = std::move(snap);
    http::BatchedFeed feed;
    feed.next = [live](std::string& w) { return next_job_event(live, w); };
    feed.ready = [live](std::string& w, std::size_t limit) { return ready_job_events(*live, w, limit); };
    // What is left of the snapshot goes out first.
    auto op = http::send_batched(std::move(sink), std::move(wire), std::move(feed), pacing);
    co_await std::move(op);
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
