#include "handlers/curator/job_stream.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

namespace gf::handlers {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

asio::awaitable<JobSnapshot> job_snapshot(std::shared_ptr<curator::CuratorJob> job, bool worker_available,
                                          curator::CuratorJob::Subscription subscription) {
    JobSnapshot snap{std::move(subscription.receiver), {}, {}, job, worker_available, std::move(subscription.log)};
    curator::RunStats stats;
    {
        auto op = job->stats.read();
        auto g = co_await std::move(op);
        stats = *g;
    }
    curator::JobEvent status = curator::StatusEvent{stats};
    snap.status = curator::job_event_to_sse(status);
    {
        auto op = job->items.read();
        auto table = co_await std::move(op);
        snap.items.reserve(table->size());
        for (const auto& entry : *table) snap.items.push_back(&entry.second);
    }
    co_return snap;
}

namespace {

// A stream that falls behind catches up in large writes: what is already
// waiting is sent together, up to about this many bytes per write.
constexpr std::size_t batch_bytes = 64 * 1024;
// Items read under one hold of the table's lock and sent as one write.
constexpr std::size_t piece_items = 32;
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

// The wire size of an event whose data is one line, as event JSON is.
std::size_t wire_size(const curator::SseEvent& ev) { return ev.event.empty() ? 0 : ev.event.size() + ev.data.size() + 16; }

std::string wire_of(const curator::SseEvent& ev) {
    std::string out;
    out.reserve(wire_size(ev));
    append_event(out, ev);
    return out;
}

const std::string& shared_wire(const curator::SharedJobEvent& ev) { return ev->wire(wire_of); }

std::string resync_wire(std::uint64_t skipped) {
    curator::JobEvent resync = curator::ResyncEvent{skipped};
    return wire_of(curator::job_event_to_sse(resync));
}

// The next piece of the snapshot in wire form, from `next` on; nullopt once
// the run is gone.
asio::awaitable<std::optional<std::string>> snapshot_piece(JobSnapshot& snap, std::size_t& next) {
    auto job = snap.job.lock();
    if (!job) co_return std::nullopt;
    const std::size_t end = std::min(next + piece_items, snap.items.size());
    std::vector<curator::JobEvent> copies;
    copies.reserve(end - next);
    // Only copies are made under the lock; serializing waits until writers are free again.
    {
        auto op = job->items.read();
        auto table = co_await std::move(op);
        for (; next < end; ++next) copies.emplace_back(curator::item_event_of(*snap.items[next], snap.worker_available));
    }
    job.reset();
    std::vector<curator::SseEvent> events;
    events.reserve(copies.size());
    std::size_t size = 0;
    for (const auto& ev : copies) {
        events.push_back(curator::job_event_to_sse(ev));
        size += wire_size(events.back());
    }
    copies = {};
    std::string wire;
    wire.reserve(size);
    for (const auto& ev : events) append_event(wire, ev);
    co_return wire;
}

using Received = async::Received<curator::SharedJobEvent>;

// What the broadcast held for this reader at one write, in order.
struct Batch {
    std::vector<Received> got;
    std::size_t bytes = 0;
    std::uint64_t events = 0;  // lost ones included
    bool closed = false;

    void add(Received r) {
        if (auto* ev = std::get_if<curator::SharedJobEvent>(&r)) {
            bytes += shared_wire(*ev).size();
            ++events;
        } else if (auto* lag = std::get_if<async::Lagged>(&r)) {
            bytes += 64;
            events += lag->skipped;
        } else {
            closed = true;
            return;
        }
        got.push_back(std::move(r));
    }
    // Exactly as large as it needs to be: a batch that sits in a slow
    // reader's queue holds no spare room.
    std::string wire(std::uint64_t resync_first) const {
        std::string out;
        out.reserve(bytes + (resync_first ? 64 : 0));
        if (resync_first) out += resync_wire(resync_first);
        for (const auto& r : got) {
            if (auto* ev = std::get_if<curator::SharedJobEvent>(&r)) out += shared_wire(*ev);
            else out += resync_wire(std::get<async::Lagged>(r).skipped);
        }
        return out;
    }
};

asio::awaitable<bool> send(const http::EventSink& sink, std::string wire) {
    if (wire.empty()) co_return true;
    auto op = sink.send_text(std::move(wire));
    co_return co_await std::move(op);
}

asio::awaitable<bool> send_snapshot(JobSnapshot& snap, const http::EventSink& sink) {
    {
        // The log comes before the items: a failure shows at once, however
        // many items follow.
        std::string first = wire_of(snap.status);
        for (const auto& ev : snap.log) first += shared_wire(ev);
        snap.log = {};
        auto op = send(sink, std::move(first));
        if (!co_await std::move(op)) co_return false;
    }
    for (std::size_t next = 0; next < snap.items.size();) {
        {
            auto room = sink.wait_buffered_below(subscriber_buffer_cap);
            co_await std::move(room);
        }
        auto op = snapshot_piece(snap, next);
        auto piece = co_await std::move(op);
        if (!piece) break;
        auto sop = send(sink, std::move(*piece));
        if (!co_await std::move(sop)) co_return false;
    }
    snap.items = {};
    co_return true;
}

asio::awaitable<void> stream_job(std::shared_ptr<JobSnapshot> snap, http::EventSink sink) {
    {
        auto op = send_snapshot(*snap, sink);
        if (!co_await std::move(op)) co_return;
    }
    asio::steady_timer gather(co_await asio::this_coro::executor);
    auto last_write = std::chrono::steady_clock::time_point{};
    std::vector<curator::SharedJobEvent> pending;
    // Events left out since this reader's queue filled up.
    std::uint64_t left_out = 0;
    for (;;) {
        Batch batch;
        if (left_out > 0) {
            // The reader learns of the gap as soon as it has room again,
            // even when the run has nothing more to say.
            // The operator flattens the received variant: the room is the
            // one alternative past it.
            auto op = snap->receiver.receive() || sink.wait_buffered_below(subscriber_buffer_cap);
            auto woke = co_await std::move(op);
            if (std::holds_alternative<std::monostate>(woke)) {
                auto sop = send(sink, resync_wire(left_out));
                if (!co_await std::move(sop)) co_return;
                left_out = 0;
                last_write = std::chrono::steady_clock::now();
                continue;
            }
            batch.add(std::visit(
                [](auto&& got) -> Received {
                    if constexpr (std::is_same_v<std::decay_t<decltype(got)>, std::monostate>) return async::Closed{};
                    else return std::move(got);
                },
                std::move(woke)));
        } else {
            auto op = snap->receiver.receive();
            batch.add(co_await std::move(op));
        }
        if (!batch.closed && std::chrono::steady_clock::now() - last_write < gather_interval) {
            gather.expires_at(last_write + gather_interval);
            auto wait = gather.async_wait(asio::use_awaitable);
            co_await std::move(wait);
        }
        // The backlog is taken a slice at a time, under one lock per slice:
        // twenty followers taking it event by event would keep the run
        // waiting on the broadcast's lock.
        while (!batch.closed && batch.bytes < batch_bytes) {
            if (snap->receiver.try_receive_many(pending, slice) > 0) {
                for (auto& ev : pending) batch.add(std::move(ev));
                pending.clear();
                continue;
            }
            auto more = snap->receiver.try_receive();
            if (!more) break;
            batch.add(std::move(*more));
        }
        if (sink.buffered_bytes() >= subscriber_buffer_cap) {
            // Behind by its cap: as on a lag, the reader loses these events
            // and hears how many.
            left_out += batch.events;
            if (batch.closed) co_return;
            continue;
        }
        auto sop = send(sink, batch.wire(left_out));
        left_out = 0;
        if (!co_await std::move(sop) || batch.closed) co_return;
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
