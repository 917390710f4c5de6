#include "http/http1_write.hpp"

#include "http/http_date.hpp"
#include "http/memory_return.hpp"

#include "gf/log/log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/http/status.hpp>

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <ctime>
#include <vector>

namespace gf::http {

namespace bhttp = boost::beast::http;
using namespace boost::asio::experimental::awaitable_operators;
using boost::system::error_code;

namespace {

constexpr const char* log_target = "Gleanfold::http";
// Below the kernel's own limit of one sendfile call; on a non-blocking
// socket a call returns once the socket buffer is full anyway.
constexpr std::size_t sendfile_most = std::size_t{1} << 30;

const std::string& date_now() {
    thread_local std::time_t last = 0;
    thread_local std::string text;
    std::time_t now = std::time(nullptr);
    if (now != last) {
        last = now;
        text = format_http_date(now);
    }
    return text;
}

bool status_has_body(unsigned status) { return !(status < 200 || status == 204 || status == 304); }

enum class Framing { none, length, chunked };

std::string head_text(const Response& resp, const WriteContext& ctx, Framing framing, std::uint64_t length) {
    std::string h;
    h.reserve(256);
    h += "HTTP/1.1 ";
    h += std::to_string(resp.status);
    h += ' ';
    h += bhttp::obsolete_reason(static_cast<bhttp::status>(resp.status));
    h += "\r\n";
    for (const auto& [name, value] : resp.headers.fields()) {
        if (iequals(name, "content-length") || iequals(name, "transfer-encoding") || iequals(name, "connection"))
            continue;
        h += name;
        h += ": ";
        h += value;
        h += "\r\n";
    }
    for (const auto& f : protective_fields(resp)) {
        if (resp.headers.contains(f.name)) continue;
        h += f.name;
        h += ": ";
        h += f.value;
        h += "\r\n";
    }
    if (!resp.headers.contains("date")) {
        h += "Date: ";
        h += date_now();
        h += "\r\n";
    }
    if (framing == Framing::length) {
        h += "Content-Length: ";
        h += std::to_string(length);
        h += "\r\n";
    } else if (framing == Framing::chunked) {
        h += "Transfer-Encoding: chunked\r\n";
    }
    if (ctx.close) h += "Connection: close\r\n";
    h += "\r\n";
    return h;
}

asio::awaitable<bool> write_all(asio::ip::tcp::socket& socket, const std::vector<asio::const_buffer>& bufs) {
    auto [ec, n] = co_await asio::async_write(socket, bufs, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

asio::awaitable<bool> write_all(asio::ip::tcp::socket& socket, asio::const_buffer buf) {
    auto [ec, n] = co_await asio::async_write(socket, buf, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

asio::awaitable<bool> write_bytes(asio::ip::tcp::socket& socket, const Response& resp, const std::string& body,
                                  const WriteContext& ctx) {
    bool has_body = status_has_body(resp.status);
    std::string head = head_text(resp, ctx, has_body ? Framing::length : Framing::none, body.size());
    std::vector<asio::const_buffer> bufs{asio::buffer(head)};
    if (has_body && !ctx.head && !body.empty()) bufs.push_back(asio::buffer(body));
    bool ok = co_await write_all(socket, bufs);
    if (body.size() >= large_reply_bytes) return_freed_memory_soon(socket.get_executor());
    co_return ok && !ctx.close;
}

// Sends what the socket takes now; the rest, if any, is queued on the loop.
// With `more` the kernel holds the bytes back for the file data that follows,
// so the head leaves in the same segments as the body's first bytes.
asio::awaitable<bool> send_head(asio::ip::tcp::socket& socket, std::string_view head, bool more) {
    while (!head.empty()) {
        ssize_t n = ::send(socket.native_handle(), head.data(), head.size(), MSG_NOSIGNAL | (more ? MSG_MORE : 0));
        if (n > 0) {
            head.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        co_return false;
    }
    if (head.empty()) co_return true;
    co_return co_await write_all(socket, asio::buffer(head));
}

asio::awaitable<bool> write_file(asio::ip::tcp::socket& socket, const Response& resp, const FileBody& file,
                                 const WriteContext& ctx) {
    std::string head = head_text(resp, ctx, Framing::length, file.length);
    bool body = !ctx.head && file.length > 0;
    if (!co_await send_head(socket, head, body)) co_return false;
    if (!body) co_return !ctx.close;
    // The kernel copies from the page cache straight into the socket, as
    // much per call as the socket buffer takes (so one call for most
    // images); a full buffer is waited for on the loop.
    off_t offset = static_cast<off_t>(file.offset);
    std::uint64_t left = file.length;
    while (left > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, sendfile_most));
        ssize_t n = ::sendfile(socket.native_handle(), file.file->fd(), &offset, want);
        if (n > 0) {
            left -= static_cast<std::uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            auto [ec] = co_await socket.async_wait(asio::ip::tcp::socket::wait_write,
                                                   asio::as_tuple(asio::use_awaitable));
            if (ec) co_return false;
            continue;
        }
        // The status line is out already: the only honest signal left is a
        // connection that ends short of its Content-Length.
        log::warn(log_target, "file read failed while sending");
        co_return false;
    }
    co_return !ctx.close;
}

std::string chunk_frame(std::string_view payload) {
    char size[20];
    auto r = std::to_chars(size, size + sizeof size, payload.size(), 16);
    std::string out(size, r.ptr);
    out += "\r\n";
    out += payload;
    out += "\r\n";
    return out;
}

// Ends when the peer closes or sends anything: an event-stream client never
// speaks again on this connection.
asio::awaitable<void> watch_peer(asio::ip::tcp::socket& socket) {
    std::array<char, 512> sink;
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    (void)ec;
    (void)n;
}

asio::awaitable<void> pump_events(asio::ip::tcp::socket& socket, SseChannel& ch, SseBacklog& backlog,
                                  std::chrono::steady_clock::duration keep_alive, async::LatchedNotifier& stop) {
    asio::steady_timer timer(socket.get_executor());
    static const std::string keep_alive_frame = chunk_frame(":\n\n");
    static constexpr std::string_view last_chunk = "0\r\n\r\n";
    static constexpr std::string_view crlf = "\r\n";
    for (;;) {
        timer.expires_after(keep_alive);
        auto next = ch.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                    timer.async_wait(asio::as_tuple(asio::use_awaitable)) || stop.wait();
        auto got = co_await std::move(next);
        if (got.index() == 0) {
            auto [ec, text] = std::get<0>(std::move(got));
            if (ec) break;  // the producer is done
            // Framed by gathering, so a large batch of events is not copied again.
            char size[20];
            auto r = std::to_chars(size, size + sizeof size, text.size(), 16);
            std::string size_line(size, r.ptr);
            size_line += "\r\n";
            const std::vector<asio::const_buffer> frame{asio::buffer(size_line), asio::buffer(text),
                                                        asio::buffer(crlf)};
            if (!co_await write_all(socket, frame)) co_return;
            backlog.written(text.size());
        } else if (got.index() == 1) {
            if (!co_await write_all(socket, asio::buffer(keep_alive_frame))) co_return;
        } else {
            break;  // server shutting down
        }
    }
    co_await write_all(socket, asio::buffer(last_chunk));
}

asio::awaitable<void> pump_until_peer_leaves(asio::ip::tcp::socket& socket, SseChannel& ch, SseBacklog& backlog,
                                             std::chrono::steady_clock::duration keep_alive,
                                             std::shared_ptr<async::LatchedNotifier> stop) {
    auto streaming = pump_events(socket, ch, backlog, keep_alive, *stop) || watch_peer(socket);
    co_await std::move(streaming);
}

asio::awaitable<bool> write_stream(asio::ip::tcp::socket& socket, const Response& resp, EventStream& stream,
                                   const WriteContext& ctx) {
    WriteContext closing = ctx;
    closing.close = true;  // nothing follows an event stream on its connection
    std::string head = head_text(resp, closing, Framing::chunked, 0);
    if (ctx.head || !stream.producer) {
        co_await write_all(socket, asio::buffer(head));
        co_return false;
    }
    if (!co_await write_all(socket, asio::buffer(head))) co_return false;

    auto keep_alive = ctx.keep_alive.value_or(stream.keep_alive);
    auto stop = ctx.stop;
    auto streaming =
        run_event_stream(std::move(stream.producer), [&socket, keep_alive, stop](SseChannel& ch, SseBacklog& backlog) {
            return pump_until_peer_leaves(socket, ch, backlog, keep_alive, stop);
        });
    co_await std::move(streaming);
    co_return false;
}

}  // namespace

asio::awaitable<bool> write_response(asio::ip::tcp::socket& socket, Response& resp, const WriteContext& ctx) {
    bool reusable = false;
    if (auto* bytes = std::get_if<std::string>(&resp.body)) {
        reusable = co_await write_bytes(socket, resp, *bytes, ctx);
    } else if (auto* file = std::get_if<FileBody>(&resp.body)) {
        reusable = co_await write_file(socket, resp, *file, ctx);
    } else {
        reusable = co_await write_stream(socket, resp, std::get<EventStream>(resp.body), ctx);
    }
    co_return reusable;
}

}  // namespace gf::http
