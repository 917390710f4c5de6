#include "http/h2_exchange.hpp"

#include "http/compression.hpp"
#include "http/h2_body.hpp"
#include "http/h2_fields.hpp"
#include "http/http_date.hpp"
#include "http/memory_return.hpp"

#include "gf/async/blocking.hpp"
#include "gf/log/log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <nghttp2/nghttp2.h>

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>

namespace gf::http {

using namespace boost::asio::experimental::awaitable_operators;
using boost::system::error_code;

namespace {

constexpr const char* log_target = "Gleanfold::http";
// Events are taken from the producer only while less than this waits for
// the peer's flow-control window, so a stalled reader stalls the producer.
constexpr std::size_t event_backlog = 64 * 1024;

bool status_has_body(unsigned status) { return !(status < 200 || status == 204 || status == 304); }

std::string date_now() { return format_http_date(std::time(nullptr)); }

// Waits until the stream is over or ready for us: with `demand`, until the
// data callback has asked for bytes it did not find; otherwise until fewer
// than `below` bytes wait in the outbox. False when the peer took nothing
// within the write deadline; the stream is reset then.
asio::awaitable<bool> wait_for_peer(H2Connection& conn, H2Stream& st, std::size_t below, bool demand) {
    std::optional<asio::steady_timer> timer;
    for (;;) {
        if (st.closed) co_return true;
        if (demand ? st.deferred : st.buffered() < below) co_return true;
        const auto due = st.progress_at + conn.options().write_timeout;
        if (std::chrono::steady_clock::now() >= due) {
            conn.stalled(st);
            co_return false;
        }
        if (!timer) timer.emplace(co_await asio::this_coro::executor);
        timer->expires_at(due);
        auto woken = st.changed.wait() || timer->async_wait(asio::as_tuple(asio::use_awaitable));
        co_await std::move(woken);
    }
}

// A chunk is read only once the session asks for it, so a stream that the
// peer's window holds shut keeps no file bytes at all, and one that moves
// keeps one chunk.
asio::awaitable<void> send_file(H2Connection& conn, H2Stream& st, const FileBody& file) {
    auto offset = static_cast<off_t>(file.offset);
    std::uint64_t left = file.length;
    int fd = file.file->fd();
    while (left > 0) {
        if (!co_await wait_for_peer(conn, st, 0, true) || st.closed) co_return;
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, file_chunk_size));
        std::string chunk(want, '\0');
        auto reading = async::run_blocking([fd, offset, want, &chunk]() -> ssize_t {
            ssize_t n;
            do n = ::pread(fd, chunk.data(), want, offset);
            while (n < 0 && errno == EINTR);
            return n;
        });
        auto got = co_await std::move(reading);
        if (!got || *got <= 0) {
            // The status is out already: only a reset tells the client the body is short.
            log::warn(log_target, "file read failed while sending");
            conn.reset(st, NGHTTP2_INTERNAL_ERROR);
            co_return;
        }
        auto n = static_cast<std::size_t>(*got);
        chunk.resize(n);
        offset += static_cast<off_t>(n);
        left -= n;
        conn.append_output(st, std::move(chunk));
    }
    conn.finish_output(st);
    co_await wait_for_peer(conn, st, 1, false);
}

// A stream that waits for events still has a write deadline whenever bytes
// wait for the peer: the wait for the next event is cut short to check it.
asio::awaitable<void> pump_events(H2Connection& conn, H2Stream& st, SseChannel& ch, SseBacklog& backlog,
                                  std::chrono::steady_clock::duration keep_alive) {
    using clock = std::chrono::steady_clock;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    static const std::string keep_alive_comment = ":\n\n";
    auto quiet_since = clock::now();
    for (;;) {
        if (!co_await wait_for_peer(conn, st, event_backlog, false)) co_return;
        if (st.closed || conn.stop().is_set()) break;
        auto wake_at = quiet_since + keep_alive;
        if (st.buffered() > 0) {
            const auto stall_at = st.progress_at + conn.options().write_timeout;
            if (clock::now() >= stall_at) {
                conn.stalled(st);
                co_return;
            }
            wake_at = std::min(wake_at, stall_at);
        }
        timer.expires_at(wake_at);
        auto next = ch.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                    timer.async_wait(asio::as_tuple(asio::use_awaitable)) || conn.stop().wait() || st.ended.wait();
        auto got = co_await std::move(next);
        if (got.index() == 0) {
            auto [ec, text] = std::get<0>(std::move(got));
            if (ec) break;  // the producer is done
            const std::size_t n = text.size();
            conn.append_output(st, std::move(text));
            backlog.written(n);
            quiet_since = clock::now();
        } else if (got.index() == 1) {
            if (clock::now() < quiet_since + keep_alive) continue;  // woken for the write deadline
            conn.append_output(st, keep_alive_comment);
            quiet_since = clock::now();
        } else {
            break;  // server shutting down, or the client reset the stream
        }
    }
    conn.finish_output(st);
}

asio::awaitable<void> send_events(H2Connection& conn, H2Stream& st, EventStream& stream) {
    auto keep_alive = conn.options().keep_alive.value_or(stream.keep_alive);
    auto streaming =
        run_event_stream(std::move(stream.producer), [&conn, &st, keep_alive](SseChannel& ch, SseBacklog& backlog) {
            return pump_events(conn, st, ch, backlog, keep_alive);
        });
    co_await std::move(streaming);
}

asio::awaitable<void> write_answer(H2Connection& conn, H2Stream& st, Response& resp, bool head) {
    bool has_body = status_has_body(resp.status);
    if (auto* bytes = std::get_if<std::string>(&resp.body)) {
        auto fields = response_fields(resp, has_body ? std::optional<std::uint64_t>(bytes->size()) : std::nullopt,
                                      date_now());
        bool body = has_body && !head && !bytes->empty();
        const bool large = bytes->size() >= large_reply_bytes;
        if (body) {
            st.outbox = std::move(*bytes);
            st.out_eof = true;
        }
        if (!conn.respond(st, fields, body) || !body) co_return;
        // Waited for, so that the write deadline covers the bytes too.
        co_await wait_for_peer(conn, st, 1, false);
        if (large) return_freed_memory_soon(co_await asio::this_coro::executor);
    } else if (auto* file = std::get_if<FileBody>(&resp.body)) {
        auto fields =
            response_fields(resp, has_body ? std::optional<std::uint64_t>(file->length) : std::nullopt, date_now());
        bool body = has_body && !head && file->length > 0 && file->file;
        if (!conn.respond(st, fields, body) || !body) co_return;
        co_await send_file(conn, st, *file);
    } else {
        auto& stream = std::get<EventStream>(resp.body);
        auto fields = response_fields(resp, std::nullopt, date_now());
        bool body = has_body && !head && stream.producer;
        if (!conn.respond(st, fields, body) || !body) co_return;
        co_await send_events(conn, st, stream);
    }
}

}  // namespace

namespace {

// The head's share of the header budgets, given back however the task ends.
struct HeadShare {
    H2Connection& conn;
    H2Stream& st;
    ~HeadShare() { conn.release_head(st); }
};

}  // namespace

asio::awaitable<void> answer_stream(std::shared_ptr<H2Connection> conn, std::shared_ptr<H2Stream> st) {
    if (st->closed || !conn->alive()) co_return;  // reset before it was taken up
    st->taken = true;
    HeadShare share{*conn, *st};
    Request req = make_request(std::move(st->head), conn->peer());
    req.body_source = std::make_shared<H2Body>(conn, st, req);

    Response resp;
    try {
        auto op = conn->app().handle(req);
        resp = co_await std::move(op);
    } catch (const std::exception& e) {
        // The text may name files or inner state: it goes to the log only.
        log::error(log_target, "handler failed", {{"error", std::string(e.what())}});
        resp = text_reply(500, internal_error_text);
    }
    // The handler has had its inputs: what the request carried goes now, and
    // its room with it, though the answer (an event stream) may run for hours.
    const bool head = req.is_head();
    compress_reply(resp, req);
    req = Request{};
    conn->release_head(*st);
    // The handler runs to its end even when the client has left: only the
    // sending of its answer is given up.
    if (st->closed || !conn->alive()) co_return;
    co_await write_answer(*conn, *st, resp, head);
}

}  // namespace gf::http
