#include "http/event_batch.hpp"

namespace gf::http {

void fresh_batch(std::string& wire, const BatchPacing& pacing) {
    wire = std::string();
    wire.reserve(pacing.batch_bytes + pacing.batch_bytes / 2);
}

namespace {

asio::awaitable<bool> send_wire(const EventSink& sink, std::string& wire, const BatchPacing& pacing) {
    if (wire.empty()) co_return true;
    auto op = sink.send_text(std::move(wire));
    fresh_batch(wire, pacing);
    co_return co_await std::move(op);
}

}  // namespace

asio::awaitable<void> send_batched(EventSink sink, std::string wire, BatchedFeed feed, BatchPacing pacing) {
    {
        auto op = send_wire(sink, wire, pacing);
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
        auto op = send_wire(sink, wire, pacing);
        if (!co_await std::move(op) || !open) co_return;
        last_write = std::chrono::steady_clock::now();
    }
}

}  // namespace gf::http
