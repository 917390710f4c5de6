#include "http/event_batch.hpp"

namespace gf::http {

namespace {

// One buffer per follower, reserved once for a full batch and an item that
// may overrun it; what is queued for the socket is an exact-size copy, so a
// slow reader's queue holds no spare room.
asio::awaitable<bool> send_wire(const EventSink& sink, std::string& wire) {
    if (wire.empty()) co_return true;
    auto op = sink.send_text(std::string(wire));
    wire.clear();
    co_return co_await std::move(op);
}

}  // namespace

asio::awaitable<void> send_batched(EventSink sink, std::string wire, BatchedFeed feed, BatchPacing pacing) {
    wire.reserve(pacing.batch_bytes + pacing.batch_bytes / 2);
    {
        auto op = send_wire(sink, wire);
        if (!co_await std::move(op)) co_return;
    }
    asio::steady_timer gather(co_await asio::this_coro::executor);
    auto last_write = std::chrono::steady_clock::time_point{};
    for (;;) {
        auto next = feed.next(wire);
        bool open = co_await std::move(next);
        if (open && std::chrono::steady_clock::now() - last_write < pacing.gather) {
            gather.expires_at(last_write + pacing.gather);
            auto wait = gather.async_wait(asio::use_awaitable);
            co_await std::move(wait);
        }
        if (open && wire.size() < pacing.batch_bytes) open = feed.ready(wire, pacing.batch_bytes);
        auto op = send_wire(sink, wire);
        if (!co_await std::move(op) || !open) co_return;
        last_write = std::chrono::steady_clock::now();
    }
}

}  // namespace gf::http
