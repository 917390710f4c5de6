#pragma once
// Server-sent events as a response body. The handler hands over a producer
// coroutine; the transport runs it next to the connection and writes every
// event the moment it is sent, with a ":" comment after each stretch of
// silence. The stream ends when the producer returns, the client goes away
// or the server shuts down; in the last two cases the producer is cancelled
// and its next send() returns false.
#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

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

class EventSink {
public:
    explicit EventSink(std::shared_ptr<SseChannel> ch) : ch_(std::move(ch)) {}
    // Waits while the connection is behind; false once the stream is over.
    // g++ 12 destroys non-trivial temporaries of a co_await expression
    // twice: name the event (or its data text) in a local first, or use the
    // string_view form with named strings.
    asio::awaitable<bool> send(const SseEvent& ev) const;
    asio::awaitable<bool> send(std::string_view event, std::string_view data) const;
    // Already in wire form (format_sse).
    asio::awaitable<bool> send_text(std::string wire) const;
    bool is_open() const;

private:
    std::shared_ptr<SseChannel> ch_;
};

// Coroutine lambdas that capture are unsafe on this compiler: bind the state
// in a plain lambda that calls a coroutine function taking it by value.
using EventProducer = std::function<asio::awaitable<void>(EventSink)>;

inline constexpr std::chrono::seconds default_keep_alive{15};

// Runs `producer` beside the transport's `pump`, which writes what the
// producer sends until the stream is over (producer done, client gone or
// server stopping); then the producer is cancelled and given two seconds to
// end. The same for every transport.
using EventPump = std::function<asio::awaitable<void>(SseChannel&)>;
asio::awaitable<void> run_event_stream(EventProducer producer, EventPump pump);

struct EventStream {
    EventProducer producer;
    std::chrono::steady_clock::duration keep_alive = default_keep_alive;
};

}  // namespace gf::http
