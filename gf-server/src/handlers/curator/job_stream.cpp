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

// Event names are never empty; an empty one is the conversion's "nothing".
asio::awaitable<bool> send_event(const http::EventSink& sink, const curator::SseEvent& ev) {
    if (ev.event.empty()) co_return true;
    auto op = sink.send(std::string_view(ev.event), std::string_view(ev.data));
    co_return co_await std::move(op);
}

asio::awaitable<void> stream_job(std::shared_ptr<JobSnapshot> snap, http::EventSink sink) {
    for (const auto& ev : snap->events) {
        auto op = send_event(sink, ev);
        if (!co_await std::move(op)) co_return;
    }
    snap->events = {};
    for (;;) {
        auto op = snap->receiver.receive();
        auto got = co_await std::move(op);
        if (auto* ev = std::get_if<curator::SharedJobEvent>(&got)) {
            // Keeps the shared event alive while its text is written.
            curator::SharedJobEvent held = *ev;
            auto sop = send_event(sink, held->sse());
            if (!co_await std::move(sop)) co_return;
        } else if (auto* lag = std::get_if<async::Lagged>(&got)) {
            curator::JobEvent resync = curator::ResyncEvent{lag->skipped};
            // Named: the awaitable holds a reference until it is awaited.
            const curator::SseEvent text = curator::job_event_to_sse(resync);
            auto sop = send_event(sink, text);
            if (!co_await std::move(sop)) co_return;
        } else {
            co_return;
        }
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
