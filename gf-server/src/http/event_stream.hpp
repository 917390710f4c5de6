#pragma once
// Server-sent events as a response body. The handler hands over a producer
// coroutine; the transport runs it next to the connection and writes every
// event the moment it is sent, with a ":" comment after each stretch of
// silence. The stream ends when the producer returns, the client goes away
// or the server shuts down; in the last two cases the producer is cancelled
// and its next send() returns false.
#include "gf/async/notifier.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace gf::http {

namespace asio = boost::asio;

struct SseEvent {
    std::string event;              // "event:" field; left out when empty
    std::optional<std::string> id;  // "id:" field
    std::string data;               // one "data:" line per line of text
};

// The wire form: event, id, data lines, then an empty line.
std::string format_sse(const SseEvent& ev);
// The same appended to `out`, so a producer can batch several events into
// one send_text.
void append_sse(std::string& out, std::string_view event, std::string_view data,
                const std::optional<std::string>& id = std::nullopt);

using SseChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

// The bytes a stream's producer has handed over and its transport has not
// yet written out: what the stream costs in memory beyond the socket's own
// buffers. The transport reports each write; a producer may wait for room.
class SseBacklog {
public:
    std::size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
    void added(std::size_t n) { bytes_.fetch_add(n, std::memory_order_relaxed); }
    void written(std::size_t n);
    // Returns once fewer than `level` bytes wait. Cancellable.
    asio::awaitable<void> wait_below(std::size_t level);

private:
    std::atomic<std::size_t> bytes_{0};
    async::Notifier drained_;
};

class EventSink {
public:
    // Without a backlog nothing is counted and buffered_bytes() stays 0.
    explicit EventSink(std::shared_ptr<SseChannel> ch, std::shared_ptr<SseBacklog> backlog = nullptr)
        : ch_(std::move(ch)), backlog_(std::move(backlog)) {}
    // Waits while the connection is behind; false once the stream is over.
    // g++ 12 destroys non-trivial temporaries of a co_await expression
    // twice: name the event (or its data text) in a local first, or use the
    // string_view form with named strings.
    asio::awaitable<bool> send(const SseEvent& ev) const;
    asio::awaitable<bool> send(std::string_view event, std::string_view data) const;
    // Already in wire form (format_sse).
    asio::awaitable<bool> send_text(std::string wire) const;
    bool is_open() const;
    // What was sent and is not yet written to the connection; a producer
    // that must not run ahead of a slow client looks at this before sending.
    std::size_t buffered_bytes() const { return backlog_ ? backlog_->bytes() : 0; }
    asio::awaitable<void> wait_buffered_below(std::size_t level) const;

private:
    std::shared_ptr<SseChannel> ch_;
    std::shared_ptr<SseBacklog> backlog_;
};

// Coroutine lambdas that capture are unsafe on this compiler: bind the state
// in a plain lambda that calls a coroutine function taking it by value.
using EventProducer = std::function<asio::awaitable<void>(EventSink)>;

inline constexpr std::chrono::seconds default_keep_alive{15};

// Runs `producer` beside the transport's `pump`, which writes what the
// producer sends until the stream is over (producer done, client gone or
// server stopping), reporting each written text to the backlog; then the
// producer is cancelled and given two seconds to end. The same for every
// transport.
using EventPump = std::function<asio::awaitable<void>(SseChannel&, SseBacklog&)>;
asio::awaitable<void> run_event_stream(EventProducer producer, EventPump pump);

struct EventStream {
    EventProducer producer;
    std::chrono::steady_clock::duration keep_alive = default_keep_alive;
};

}  // namespace gf::http
