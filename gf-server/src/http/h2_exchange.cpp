#include "http/h2_exchange.hpp"

#include "http/h2_body.hpp"
#include "http/h2_fields.hpp"
#include "http/http_date.hpp"

#include "gf/async/blocking.hpp"
#include "gf/log/log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <nghttp2/nghttp2.h>

#include <unistd.h>

#include <cerrno>
#include <ctime>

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

// Parks until the data callback has taken everything, or the stream is over.
asio::awaitable<void> wait_drained(H2Stream& st, std::size_t below) {
    while (!st.closed && st.buffered() >= below) co_await st.changed.wait();
}

asio::awaitable<void> send_file(H2Connection& conn, H2Stream& st, const FileBody& file) {
    auto offset = static_cast<off_t>(file.offset);
    std::uint64_t left = file.length;
    int fd = file.file->fd();
    std::string chunk;
    while (left > 0) {
        co_await wait_drained(st, 1);
        if (st.closed) co_return;
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, file_chunk_size));
        chunk.resize(want);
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
        offset += static_cast<off_t>(n);
        left -= n;
        conn.append_output(st, std::string_view(chunk.data(), n));
    }
    conn.finish_output(st);
}

asio::awaitable<void> pump_events(H2Connection& conn, H2Stream& st, SseChannel& ch, SseBacklog& backlog,
                                  std::chrono::steady_clock::duration keep_alive) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    static const std::string keep_alive_comment = ":\n\n";
    for (;;) {
        co_await wait_drained(st, event_backlog);
        if (st.closed || conn.stop().is_set()) break;
        timer.expires_after(keep_alive);
        auto next = ch.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                    timer.async_wait(asio::as_tuple(asio::use_awaitable)) || conn.stop().wait() || st.ended.wait();
        auto got = co_await std::move(next);
        if (got.index() == 0) {
            auto [ec, text] = std::get<0>(std::move(got));
            if (ec) break;  // the producer is done
            conn.append_output(st, text);
            backlog.written(text.size());
        } else if (got.index() == 1) {
            conn.append_output(st, keep_alive_comment);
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
        if (body) {
            st.outbox = std::move(*bytes);
            st.out_eof = true;
        }
        conn.respond(st, fields, body);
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

asio::awaitable<void> answer_stream(std::shared_ptr<H2Connection> conn, std::shared_ptr<H2Stream> st) {
    if (st->closed || !conn->alive()) co_return;  // reset before it was taken up
    Request req = make_request(std::move(st->head), conn->peer());
    req.body_source = std::make_shared<H2Body>(conn, st, req);

    Response resp;
    try {
        auto op = conn->app().handle(req);
        resp = co_await std::move(op);
    } catch (const std::exception& e) {
        log::error(log_target, "handler failed", {{"error", std::string(e.what())}});
        resp = text_reply(500, e.what());
    }
    // The handler runs to its end even when the client has left: only the
    // sending of its answer is given up.
    if (st->closed || !conn->alive()) co_return;
    co_await write_answer(*conn, *st, resp, req.is_head());
}

}  // namespace gf::http
