#pragma once
// One cleartext HTTP/2 connection (prior knowledge): an nghttp2 server
// session fed from the socket by a reader task and drained into it by one
// writer task, with one task per request stream. Everything runs on the
// connection's strand, so the session is never entered from two places.
#include "http/h2_inbound.hpp"
#include "http/h2_preface.hpp"
#include "http/h2_stream.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

#include "gf/async/notifier.hpp"

#include <boost/asio.hpp>

#include <chrono>
#include <deque>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct nghttp2_session;

namespace gf::http {

// Serves the connection until the peer leaves, a protocol error ends it, or
// the server stops: then GOAWAY goes out, the streams in flight finish
// (event streams end), and the socket is closed. `first_bytes` are the bytes
// already read, the client preface first.
asio::awaitable<void> serve_h2(asio::ip::tcp::socket socket, std::shared_ptr<const Application> app,
                               std::shared_ptr<async::LatchedNotifier> stop, ServeOptions options,
                               std::string first_bytes);

inline constexpr std::uint32_t h2_max_concurrent_streams = 100;

class H2Connection : public std::enable_shared_from_this<H2Connection> {
public:
    H2Connection(asio::ip::tcp::socket socket, std::shared_ptr<const Application> app,
                 std::shared_ptr<async::LatchedNotifier> stop, ServeOptions options);
    ~H2Connection();
    H2Connection(const H2Connection&) = delete;
    H2Connection& operator=(const H2Connection&) = delete;

    asio::awaitable<void> run(std::string first_bytes);

    // For the stream tasks.
    bool alive() const { return alive_; }
    const Application& app() const { return *app_; }
    async::LatchedNotifier& stop() { return *stop_; }
    const ServeOptions& options() const { return options_; }
    const asio::ip::tcp::endpoint& peer() const { return peer_; }
    // Submits the HEADERS of the answer; with `body` the stream's outbox
    // feeds the DATA frames until out_eof.
    bool respond(H2Stream& st, const std::vector<Headers::Field>& fields, bool body);
    void append_output(H2Stream& st, std::string bytes);
    void finish_output(H2Stream& st);
    // The stream's bytes made no progress within the write deadline: its
    // buffer goes and it is reset. When nothing went out on any stream
    // meanwhile either, the connection is ended as well.
    void stalled(H2Stream& st);
    // The bodies being read share the connection's body budget; a reader
    // that gets no room waits on body_room() and tries again.
    bool reserve_body(std::size_t n);
    void release_body(std::size_t n);
    async::Notifier& body_room() { return body_room_; }
    // Decoded request headers count against the connection's and the
    // server's header budgets from their arrival until the handler has its
    // inputs; a stream whose head does not fit is refused.
    bool take_head_room(H2Stream& st, std::size_t n);
    void release_head(H2Stream& st);
    // Hands read body bytes back to flow control.
    void consume(H2Stream& st, std::size_t n);
    void send_continue(H2Stream& st);
    void reset(H2Stream& st, std::uint32_t error_code);

    // For the session callbacks.
    struct Callbacks;

private:
    asio::awaitable<void> read_loop();
    asio::awaitable<void> write_loop();
    asio::awaitable<void> watch_stop();
    asio::awaitable<void> watch_idle();
    asio::awaitable<void> watch_writes();
    asio::awaitable<bool> write_out(const std::string& out);
    bool feed(const std::uint8_t* data, std::size_t n);
    bool window_would_overflow(std::string_view settings_payload);
    void remember_reset(std::int32_t id);
    bool reset_by_us(std::int32_t id) const;
    bool collect(std::string& out);
    bool settle_deferred();
    void output_ready(H2Stream& st);
    void wake();
    void start_exchange(std::shared_ptr<H2Stream> st);
    void stream_closed(std::int32_t id);
    void answered_early(H2Stream& st);
    void discard(H2Stream& st, std::size_t n);
    void close_all();

    asio::ip::tcp::socket socket_;
    asio::ip::tcp::endpoint peer_;
    std::shared_ptr<const Application> app_;
    std::shared_ptr<async::LatchedNotifier> stop_;
    ServeOptions options_;
    nghttp2_session* session_ = nullptr;
    bool alive_ = true;

    std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
    // Frames are looked at before the session takes them.
    H2Inbound inbound_{h2_client_preface.size()};
    bool ended_by_us_ = false;
    std::int32_t highest_stream_id_ = 0;
    // Streams we reset lately: a frame already on its way for one of them
    // is no error of the peer's.
    static constexpr std::size_t recent_resets_kept = 256;
    std::deque<std::int32_t> recent_resets_;
    // Work the callbacks leave for after the session call returns, since
    // nghttp2 must not be re-entered from its own callbacks.
    std::vector<std::int32_t> resets_due_;
    std::vector<std::int32_t> refused_due_;
    std::size_t headers_held_ = 0;
    std::vector<std::pair<std::int32_t, std::size_t>> consume_due_;
    std::size_t connection_consume_due_ = 0;

    bool wake_pending_ = false;
    async::Notifier writer_wake_;
    std::size_t tasks_ = 0;
    async::Notifier task_ended_;
    // Since when no exchange has run; the idle deadline counts from here.
    std::chrono::steady_clock::time_point idle_since_ = std::chrono::steady_clock::now();

    // A socket write under way; the connection's write deadline watches it.
    bool writing_ = false;
    bool write_stalled_ = false;
    async::Notifier write_started_;
    // What the kernel took from us, for reading the peer's progress.
    std::uint64_t sent_ = 0;
    // When any stream last had DATA bytes framed.
    std::chrono::steady_clock::time_point data_progress_at_ = std::chrono::steady_clock::now();

    std::size_t body_reserved_ = 0;
    async::Notifier body_room_;

    // What the connection took on, to decide whether its end is worth
    // handing memory back for.
    std::size_t exchanges_run_ = 0;
    std::size_t bytes_buffered_ = 0;
};

}  // namespace gf::http
