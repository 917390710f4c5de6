#pragma once
// A follower of a busy live feed writes in batches: what is already waiting
// goes out in one write, and writes are spaced by a short gather interval,
// so a fast feed costs a few writes a second instead of one per event.
#include "http/event_stream.hpp"

#include <boost/asio.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace gf::http {

// The feed, in wire form (append_sse). Both answer false once it has ended.
struct BatchedFeed {
    // Waits for the next item and appends it (or nothing, for an item the
    // follower skips).
    std::function<asio::awaitable<bool>(std::string& wire)> next;
    // Appends what is already waiting, without waiting, until `wire` holds
    // at least `limit` bytes or nothing waits any more.
    std::function<bool(std::string& wire, std::size_t limit)> ready;
};

struct BatchPacing {
    // A stream that falls behind catches up in writes of about this size.
    std::size_t batch_bytes = 64 * 1024;
    // Items that follow a write within this interval wait for the next one.
    std::chrono::steady_clock::duration gather = std::chrono::milliseconds(20);
};

// Writes `wire` (a replay, say; may be empty) and then the feed until it
// ends or the stream is over.
asio::awaitable<void> send_batched(EventSink sink, std::string wire, BatchedFeed feed, BatchPacing pacing = {});

}  // namespace gf::http
