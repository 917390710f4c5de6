#include "http/connection.hpp"

#include "http/body_budget.hpp"
#include "http/compression.hpp"
#include "http/connection_deadline.hpp"
#include "http/h2_connection.hpp"
#include "http/h2_preface.hpp"
#include "http/http1_body.hpp"
#include "http/http1_framing.hpp"
#include "http/http1_write.hpp"
#include "http/memory_return.hpp"

#include "gf/log/log.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <array>
#include <optional>

namespace gf::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using namespace boost::asio::experimental::awaitable_operators;
using asio::ip::tcp;

namespace {

constexpr const char* log_target = "Gleanfold::http";

// The peer may still be sending a body nobody read: it is taken in (and
// dropped) for a moment, so that closing does not reset the connection
// before the client has read the answer.
constexpr auto linger_span = std::chrono::seconds(2);

asio::awaitable<bool> answer_and_close(tcp::socket& socket, std::string_view reply, ConnectionDeadline& deadline,
                                       const ServeOptions& options) {
    auto op = send_all(socket, reply, WritePace{&deadline, options.write_timeout});
    co_return co_await std::move(op);
}

constexpr std::string_view bad_request =
    "HTTP/1.1 400 Bad Request\r\nX-Content-Type-Options: nosniff\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view request_timeout =
    "HTTP/1.1 408 Request Timeout\r\nX-Content-Type-Options: nosniff\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// On shutdown a connection waiting for its next request is woken at once;
// one busy with an exchange notices the stop when that exchange is done.
// Ends only by cancellation, when the connection itself ends.
asio::awaitable<void> close_when_idle(tcp::socket& socket, const bool& idle, async::LatchedNotifier& stop) {
    co_await stop.wait();
    if (idle) {
        boost::system::error_code ec;
        socket.cancel(ec);
    }
    asio::steady_timer forever(socket.get_executor(), asio::steady_timer::duration::max());
    co_await forever.async_wait(asio::use_awaitable);
}

// How the exchanges left the connection: gone already, to be closed once
// its last bytes are taken, or that and the peer's unread input taken in
// for a moment first.
enum class Closing { gone, close, linger };

asio::awaitable<Closing> exchanges(tcp::socket& socket, std::shared_ptr<const Application> app,
                                   std::shared_ptr<async::LatchedNotifier> stop, ServeOptions options, bool& idle,
                                   ConnectionDeadline& deadline, beast::flat_buffer first_bytes);

enum class Waited { request, ended, unread };

// What the next read of a head asks room for: what the buffer has spare, or
// else a first read's worth, so that a small head never grows it.
std::size_t spare_or_first(const beast::flat_buffer& buffer) {
    const std::size_t spare = buffer.capacity() - buffer.size();
    return std::min(spare > 0 ? spare : first_read_bytes, buffer.max_size() - buffer.size());
}

// The wait of a kept-alive connection for its next request. A reply that fit
// in the kernel's buffers counts as written, yet a peer that reads none of
// it pins those bytes for as long as the connection lives: while some wait,
// the write deadline goes on, and the idle one starts once they are taken
// (closed gracefully, bytes the peer never takes would stay with the kernel
// for minutes). Whether bytes still wait is asked only once the wait has
// lasted as long as a write deadline's first look: a busy connection's next
// request is nearly always there before that, and the question costs a
// system call. Past that look the connection gives up its buffers and waits
// for bytes without one: a crowd of quiet kept-alive clients holds none.
asio::awaitable<Waited> wait_for_request(tcp::socket& socket, beast::flat_buffer& buffer, std::string& head_scratch,
                                         ConnectionDeadline& deadline, const ServeOptions& options) {
    using clock = ConnectionDeadline::clock;
    const auto start = clock::now();
    const auto idle_until = start + options.idle_timeout;
    bool looked = false;
    for (;;) {
        if (!looked) deadline.arm_until(std::min(idle_until, start + write_check_every(options.write_timeout)));
        else if (unacknowledged(socket) > 0) deadline.arm_write(options.write_timeout, bytes_acknowledged(socket, deadline.sent));
        else deadline.arm_until(idle_until);
        boost::system::error_code ec;
        if (looked) {
            buffer.shrink_to_fit();
            std::string().swap(head_scratch);
            auto [wec] = co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
            ec = wec;
        }
        if (!ec) {
            auto [rec, got] = co_await socket.async_read_some(buffer.prepare(spare_or_first(buffer)),
                                                              asio::as_tuple(asio::use_awaitable));
            if (!rec) {
                buffer.commit(got);
                co_return Waited::request;
            }
            ec = rec;
        }
        if (!deadline.expired) co_return Waited::ended;
        const bool write_deadline = looked && deadline.writing;
        looked = true;
        if (unacknowledged(socket) > 0) {
            if (write_deadline) co_return Waited::unread;
            continue;
        }
        if (clock::now() >= idle_until) co_return Waited::ended;
    }
}

constexpr std::string_view head_too_large =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nX-Content-Type-Options: nosniff\r\nContent-Length: 0\r\n"
    "Connection: close\r\n\r\n";

// The buffer a connection reads its heads into: a first read's worth, then
// small, until a head does not fit; then, with room from the server's head
// budget, large enough for any head, and small again once the exchange is
// over. A connection that leaves a large head half sent is cut when another
// needs the room. It starts as the buffer the first bytes were read into.
struct HeadBuffer {
    beast::flat_buffer bytes;
    std::optional<BodyRoom> large;

    explicit HeadBuffer(beast::flat_buffer first) : bytes(std::move(first)) {
        bytes.max_size(std::max(head_buffer_small, bytes.size()));
    }

    // False when the server has no room for another large head.
    asio::awaitable<bool> grow(const ServeOptions& options, ConnectionDeadline& deadline, tcp::socket& socket) {
        if (large || bytes.max_size() >= large_head_buffer) co_return true;
        large.emplace(options.head_budget.get(), socket.get_executor(),
                      [&deadline] { deadline.arm_until(ConnectionDeadline::clock::now()); });
        // A moment for stalled holders to give their room back.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        if (!co_await large->at_least(large_head_buffer, until)) {
            large.reset();
            co_return false;
        }
        bytes.reserve(large_head_buffer);
        bytes.max_size(large_head_buffer);
        co_return true;
    }
    void progressed() {
        if (large) large->progressed();
    }
    void shrink() {
        if (!large || bytes.size() > head_buffer_small) return;
        bytes.shrink_to_fit();
        bytes.max_size(head_buffer_small);
        large.reset();
    }
};

enum class HeadRead { whole, failed, too_large };

// Reads until the head is whole, never holding more than the head buffer
// allows.
asio::awaitable<HeadRead> read_head(tcp::socket& socket, HeadBuffer& buffer, HeadParser& parser,
                                    boost::system::error_code& ec, const ServeOptions& options,
                                    ConnectionDeadline& deadline) {
    for (;;) {
        if (parse_buffered_head(parser, buffer.bytes, ec)) co_return HeadRead::whole;
        if (ec) co_return HeadRead::failed;
        if (buffer.bytes.size() >= buffer.bytes.max_size()) {
            auto growing = buffer.grow(options, deadline, socket);
            if (!co_await std::move(growing)) co_return HeadRead::too_large;
            if (buffer.bytes.size() >= buffer.bytes.max_size()) {
                ec = bhttp::error::header_limit;
                co_return HeadRead::failed;
            }
        }
        // Spare room first: a head a little over a first read's worth
        // grows the buffer only once it is full.
        const std::size_t room = buffer.bytes.max_size() - buffer.bytes.size();
        const std::size_t spare = buffer.bytes.capacity() - buffer.bytes.size();
        const std::size_t want = std::min(std::min(room, head_read_bytes), spare > 0 ? spare : room);
        auto [rec, n] = co_await socket.async_read_some(buffer.bytes.prepare(want),
                                                       asio::as_tuple(asio::use_awaitable));
        if (rec) {
            ec = rec;
            co_return HeadRead::failed;
        }
        buffer.bytes.commit(n);
        buffer.progressed();
    }
}

asio::awaitable<FirstBytes> sniff(tcp::socket& socket, async::LatchedNotifier& stop, ConnectionDeadline& deadline) {
    auto reading = read_first_bytes(socket, stop, head_buffer_small) || enforce_deadline(socket, deadline);
    auto got = co_await std::move(reading);
    if (got.index() != 0) co_return FirstBytes{};
    co_return std::get<0>(std::move(got));
}

}  // namespace

asio::awaitable<void> serve_http1(tcp::socket socket, std::shared_ptr<const Application> app,
                                  std::shared_ptr<async::LatchedNotifier> stop, ServeOptions options) {
    // The first head's deadline runs from the accept, so a client that
    // sends nothing at all is closed as well.
    ConnectionDeadline deadline(socket.get_executor());
    deadline.arm(options.head_timeout);
    // A client with HTTP/2 prior knowledge shares the port: its preface
    // hands the connection over before any HTTP/1.1 parsing.
    auto sniffing = sniff(socket, *stop, deadline);
    FirstBytes first = co_await std::move(sniffing);
    if (first.kind == FirstBytes::Kind::closed) {
        boost::system::error_code ec;
        socket.close(ec);
        co_return;
    }
    if (first.kind == FirstBytes::Kind::http2) {
        deadline.disarm();
        std::string bytes = beast::buffers_to_string(first.bytes.data());
        first.bytes = beast::flat_buffer();
        auto h2 = serve_h2(std::move(socket), std::move(app), std::move(stop), std::move(options), std::move(bytes));
        co_await std::move(h2);
        co_return;
    }
    bool idle = false;
    const auto write_timeout = options.write_timeout;
    // One group of three, the first to end cancelling the others, rather
    // than two nested pairs: each level of `||` costs a connection two more
    // frames for as long as it lives.
    auto ex = co_await asio::this_coro::executor;
    auto all = asio::experimental::make_parallel_group(
                   asio::co_spawn(ex, exchanges(socket, std::move(app), stop, std::move(options), idle, deadline,
                                                std::move(first.bytes)),
                                  asio::deferred),
                   asio::co_spawn(ex, close_when_idle(socket, idle, *stop), asio::deferred),
                   asio::co_spawn(ex, enforce_deadline(socket, deadline), asio::deferred))
                   .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, failure, how, idle_failure, deadline_failure] = co_await std::move(all);
    if (order[0] != 0) co_return;
    if (failure) std::rethrow_exception(failure);
    // The close runs once the exchanges' state is gone: a crowd of refused
    // heads lingers by the thousand, and each would keep its buffers and
    // parser for seconds.
    if (how == Closing::gone || !socket.is_open()) co_return;
    deadline.disarm();
    auto closing = close_when_taken(socket, write_timeout, deadline.sent,
                                    how == Closing::linger ? linger_span : std::chrono::steady_clock::duration::zero(),
                                    *stop);
    co_await std::move(closing);
}

namespace {

// What an answer needs of its exchange and its connection.
struct ExchangeTerms {
    bool keep_alive;
    bool http10;
    const std::shared_ptr<async::LatchedNotifier>* stop;
    const ServeOptions* options;
    ConnectionDeadline* deadline;
    std::string* head_scratch;  // reply heads are written here
};

// One request, from its handler to the last byte of the reply. A coroutine
// of its own, so that the request and the reply take room only while they
// are under way: a connection waiting for its next head, or for room to
// read a large one, holds none of it.
asio::awaitable<Written> answer(tcp::socket& socket, const Application& app, Request req, Http1Body& body,
                                ExchangeTerms terms) {
    req.body_source = std::shared_ptr<BodySource>(std::shared_ptr<void>(), &body);
    Response resp;
    try {
        auto op = app.handle(req);
        resp = co_await std::move(op);
    } catch (const std::exception& e) {
        // The text may name files or inner state: it goes to the log only.
        log::error(log_target, "handler failed", {{"error", std::string(e.what())}});
        resp = text_reply(500, internal_error_text);
    }

    WriteContext ctx;
    ctx.head = req.is_head();
    compress_reply(resp, req);
    // The handler has had its inputs; an event stream's answer may run
    // for hours without them.
    req = Request{};
    const auto& stop = *terms.stop;
    ctx.close = !terms.keep_alive || stop->is_set() || body.leaves_bytes();
    ctx.http10 = terms.http10;
    ctx.stop = stop;
    ctx.keep_alive = terms.options->keep_alive;
    ctx.pace = WritePace{terms.deadline, terms.options->write_timeout};
    ctx.scratch = terms.head_scratch;
    auto writing = write_response(socket, resp, ctx);
    co_return co_await std::move(writing);
}

asio::awaitable<Closing> exchanges(tcp::socket& socket, std::shared_ptr<const Application> app,
                                   std::shared_ptr<async::LatchedNotifier> stop, ServeOptions options, bool& idle,
                                   ConnectionDeadline& deadline, beast::flat_buffer first_bytes) {
    boost::system::error_code ec;
    tcp::endpoint peer = socket.remote_endpoint(ec);
    socket.set_option(tcp::no_delay(true), ec);
    HeadBuffer heads(std::move(first_bytes));
    beast::flat_buffer& buffer = heads.bytes;
    bool linger = false;
    std::optional<Http1Body> exchange_body;
    // Reply heads are written here, one exchange after the other.
    std::string head_scratch;

    for (bool first = true;; first = false) {
        if (stop->is_set()) break;
        heads.shrink();
        HeadParser parser;
        start_head(parser);
        idle = true;
        if (!first) {
            // Kept alive: the idle deadline until the next request begins,
            // then the head deadline from its first byte.
            // A read rather than a wait for readability: a wait re-arms the
            // socket in epoll (one more system call per request), a read
            // is tried at once and queued only when nothing is there.
            if (buffer.size() == 0) {
                auto waited = wait_for_request(socket, buffer, head_scratch, deadline, options);
                Waited w = co_await std::move(waited);
                if (w == Waited::unread) {
                    log::debug(log_target, "connection closed: the peer took none of its reply within the write deadline");
                    abort_connection(socket);
                    co_return Closing::gone;
                }
                if (w != Waited::request) break;
            }
            deadline.arm(options.head_timeout);
        }
        // A whole head already in the buffer (nearly every request) is
        // parsed in place, without a trip through the executor.
        boost::system::error_code rec;
        HeadRead got = HeadRead::whole;
        if (!parse_buffered_head(parser, buffer, rec) && !rec) {
            auto reading = read_head(socket, heads, parser, rec, options, deadline);
            got = co_await std::move(reading);
        }
        deadline.disarm();
        idle = false;
        if (heads.large) heads.large->keep();
        if (got == HeadRead::too_large) {
            log::debug(log_target, "request head refused: no room for another large head");
            co_await answer_and_close(socket, head_too_large, deadline, options);
            linger = true;
            break;
        }
        if (!rec && stop->is_set()) break;
        if (rec) {
            if (deadline.expired) {
                // Half a head: say why before closing. Silence: just close.
                if (buffer.size() > 0 || parser.got_some())
                    co_await answer_and_close(socket, request_timeout, deadline, options);
            } else if (rec != bhttp::error::end_of_stream && rec != asio::error::eof &&
                       rec != asio::error::connection_reset && rec != asio::error::operation_aborted) {
                log::debug(log_target, "unreadable request", {{"error", rec.message()}});
                co_await answer_and_close(socket, bad_request, deadline, options);
                linger = true;
            }
            break;
        }
        const char* unreadable = nullptr;
        if (!framing_understood(parser.get())) unreadable = "unknown transfer coding";
        else if (host_ambiguous(parser.get())) unreadable = "more than one Host field";
        else if (!target_readable(parser.get())) unreadable = "a byte outside visible ASCII in the target";
        if (unreadable) {
            log::debug(log_target, "unreadable request", {{"error", std::string(unreadable)}});
            co_await answer_and_close(socket, bad_request, deadline, options);
            linger = true;
            break;
        }

        const bool keep_alive = parser.get().keep_alive();
        const bool http10 = parser.get().version() < 11;
        // The connection's own, lent to the request without a count of its
        // owners: the request is done with it before the next one begins.
        Http1Body& body = exchange_body.emplace(socket, buffer, parser, deadline, options);
        auto answering = answer(socket, *app, request_from_head(parser, peer), body,
                                ExchangeTerms{keep_alive, http10, &stop, &options, &deadline, &head_scratch});
        Written written = co_await std::move(answering);
        if (body.bytes_held() >= large_reply_bytes) return_freed_memory_soon(socket.get_executor());
        if (written == Written::failed) {
            abort_connection(socket);
            co_return Closing::gone;
        }
        if (written == Written::done) {
            linger = body.leaves_bytes();
            break;
        }
    }

    co_return linger ? Closing::linger : Closing::close;
}

}  // namespace

}  // namespace gf::http
