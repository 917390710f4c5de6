#include "http/http1_write.hpp"

#include "http/connection_deadline.hpp"
#include "http/http_date.hpp"
#include "http/memory_return.hpp"

#include "gf/log/log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/http/status.hpp>

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <ctime>
#include <span>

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

// The fields the writer frames the reply with itself: a handler's own are
// dropped.
bool framing_field(std::string_view name) {
    switch (name.size()) {
        case 10: return iequals(name, "connection");
        case 14: return iequals(name, "content-length");
        case 17: return iequals(name, "transfer-encoding");
        default: return false;
    }
}

void append_field(std::string& h, std::string_view name, std::string_view value) {
    h.append(name);
    h.append(": ", 2);
    h.append(value);
    h.append("\r\n", 2);
}

// The head in `h`, in one pass over the reply's own fields.
void head_text(std::string& h, const Response& resp, const WriteContext& ctx, Framing framing, std::uint64_t length) {
    using namespace std::string_view_literals;
    h.clear();
    h.append("HTTP/1.1 "sv);
    char digits[24];
    h.append(digits, std::to_chars(digits, digits + sizeof digits, resp.status).ptr);
    h.push_back(' ');
    const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(resp.status));
    h.append(reason.data(), reason.size());
    h.append("\r\n"sv);
    const auto fixed = protective_fields(resp);
    std::array<bool, 3> given{};
    bool dated = false;
    for (const auto& [name, value] : resp.headers.fields()) {
        if (framing_field(name)) continue;
        if (name.size() == 4 && iequals(name, "date")) dated = true;
        for (std::size_t i = 0; i < fixed.size(); ++i)
            if (name.size() == fixed[i].name.size() && iequals(name, fixed[i].name)) given[i] = true;
        append_field(h, name, value);
    }
    for (std::size_t i = 0; i < fixed.size(); ++i)
        if (!given[i]) append_field(h, fixed[i].name, fixed[i].value);
    if (!dated) append_field(h, "Date"sv, date_now());
    if (framing == Framing::length) {
        h.append("Content-Length: "sv);
        h.append(digits, std::to_chars(digits, digits + sizeof digits, length).ptr);
        h.append("\r\n"sv);
    } else if (framing == Framing::chunked) {
        h.append("Transfer-Encoding: chunked\r\n"sv);
    }
    if (ctx.close) h.append("Connection: close\r\n"sv);
    h.append("\r\n"sv);
}

// The connection's head buffer, or `own` when it lends none. A head with
// unusually many fields does not keep its room for every exchange after it.
struct ReplyHead {
    std::string own;
    std::string* used;
    explicit ReplyHead(const WriteContext& ctx) : used(ctx.scratch ? ctx.scratch : &own) {}
    ~ReplyHead() {
        if (used->capacity() > 16 * 1024) std::string().swap(*used);
    }
    std::string& operator*() { return *used; }
};

// Waits for room on the socket, as long as the deadline allows: the room
// the kernel makes by growing its buffers does not put the deadline off.
asio::awaitable<bool> wait_room(asio::ip::tcp::socket& socket, const WritePace& pace) {
    if (pace.deadline) pace.deadline->arm_write(pace.timeout, bytes_acknowledged(socket, pace.deadline->sent));
    auto [ec] = co_await socket.async_wait(asio::ip::tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
    if (pace.deadline) pace.deadline->disarm();
    co_return !ec;
}

enum class Sent { all, blocked, failed };

// Sends what the socket takes of the parts now, gathered, from `first` on;
// `first` and the part it points at move past what went. `more` holds the
// last bytes back for what follows (a file's first bytes after its head).
Sent send_now(asio::ip::tcp::socket& socket, std::span<std::string_view> parts, std::size_t& first,
              const WritePace& pace, bool more) {
    for (;;) {
        while (first < parts.size() && parts[first].empty()) ++first;
        if (first == parts.size()) return Sent::all;
        std::array<iovec, 4> iov;
        std::size_t count = 0;
        for (std::size_t i = first; i < parts.size() && count < iov.size(); ++i)
            if (!parts[i].empty()) iov[count++] = iovec{const_cast<char*>(parts[i].data()), parts[i].size()};
        msghdr msg{};
        msg.msg_iov = iov.data();
        msg.msg_iovlen = count;
        ssize_t n = ::sendmsg(socket.native_handle(), &msg, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
        if (n > 0) {
            auto left = static_cast<std::size_t>(n);
            if (pace.deadline) pace.deadline->count_sent(left);
            while (first < parts.size() && left >= parts[first].size()) left -= parts[first++].size();
            if (first < parts.size()) parts[first].remove_prefix(left);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Sent::blocked;
        return Sent::failed;
    }
}

// Sends the parts in order: what the socket takes now goes at once, and
// only a full socket is waited for.
asio::awaitable<bool> send_parts(asio::ip::tcp::socket& socket, std::span<std::string_view> parts,
                                 const WritePace& pace, bool more = false) {
    std::size_t first = 0;
    for (;;) {
        const Sent sent = send_now(socket, parts, first, pace, more);
        if (sent != Sent::blocked) co_return sent == Sent::all;
        if (!co_await wait_room(socket, pace)) co_return false;
    }
}

Written outcome(bool sent, const WriteContext& ctx) {
    if (!sent) return Written::failed;
    return ctx.close ? Written::done : Written::again;
}

asio::awaitable<Written> write_file(asio::ip::tcp::socket& socket, const Response& resp, const FileBody& file,
                                    const WriteContext& ctx) {
    ReplyHead head(ctx);
    head_text(*head, resp, ctx, Framing::length, file.length);
    bool body = !ctx.head && file.length > 0;
    std::array<std::string_view, 1> parts{*head};
    if (!co_await send_parts(socket, parts, ctx.pace, body)) co_return Written::failed;
    if (!body) co_return outcome(true, ctx);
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
            if (ctx.pace.deadline) ctx.pace.deadline->count_sent(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!co_await wait_room(socket, ctx.pace)) co_return Written::failed;
            continue;
        }
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) co_return Written::failed;
        // The status line is out already: the only honest signal left is a
        // connection that ends short of its Content-Length.
        log::warn(log_target, "file read failed while sending");
        co_return Written::failed;
    }
    co_return outcome(true, ctx);
}

// Ends when the peer closes or sends anything: an event-stream client never
// speaks again on this connection.
asio::awaitable<void> watch_peer(asio::ip::tcp::socket& socket) {
    std::array<char, 512> sink;
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    (void)ec;
    (void)n;
}

// Each event text goes out as one chunk, or, to an HTTP/1.0 client, as it
// is: that body ends with the connection. False when a write failed or
// passed its deadline.
asio::awaitable<bool> pump_events(asio::ip::tcp::socket& socket, SseChannel& ch, SseBacklog& backlog,
                                  std::chrono::steady_clock::duration keep_alive, async::LatchedNotifier& stop,
                                  bool chunked, WritePace pace) {
    asio::steady_timer timer(socket.get_executor());
    static constexpr std::string_view keep_alive_comment = ":\n\n";
    static constexpr std::string_view last_chunk = "0\r\n\r\n";
    static constexpr std::string_view crlf = "\r\n";
    for (;;) {
        timer.expires_after(keep_alive);
        auto next = ch.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                    timer.async_wait(asio::as_tuple(asio::use_awaitable)) || stop.wait();
        auto got = co_await std::move(next);
        if (got.index() == 2) break;  // server shutting down
        std::string text;
        if (got.index() == 0) {
            auto [ec, received] = std::get<0>(std::move(got));
            if (ec) break;  // the producer is done
            text = std::move(received);
        }
        std::string_view payload = got.index() == 0 ? std::string_view(text) : keep_alive_comment;
        // Framed by gathering, so a large batch of events is not copied again.
        char size[20];
        auto r = std::to_chars(size, size + sizeof size, payload.size(), 16);
        std::string size_line(size, r.ptr);
        size_line += "\r\n";
        std::array<std::string_view, 3> frame{chunked ? std::string_view(size_line) : std::string_view(), payload,
                                              chunked ? crlf : std::string_view()};
        if (!co_await send_parts(socket, frame, pace)) co_return false;
        if (got.index() == 0) backlog.written(text.size());
    }
    if (!chunked) co_return true;
    std::array<std::string_view, 1> last{last_chunk};
    co_return co_await send_parts(socket, last, pace);
}

// `written` turns false when the stream's writes failed; a peer that
// leaves ends it well.
asio::awaitable<void> pump_until_peer_leaves(asio::ip::tcp::socket& socket, SseChannel& ch, SseBacklog& backlog,
                                             std::chrono::steady_clock::duration keep_alive,
                                             std::shared_ptr<async::LatchedNotifier> stop, bool chunked,
                                             WritePace pace, bool& written) {
    auto streaming = pump_events(socket, ch, backlog, keep_alive, *stop, chunked, pace) || watch_peer(socket);
    auto ended = co_await std::move(streaming);
    written = ended.index() != 0 || std::get<0>(ended);
}

asio::awaitable<Written> write_stream(asio::ip::tcp::socket& socket, const Response& resp, EventStream& stream,
                                      const WriteContext& ctx) {
    WriteContext closing = ctx;
    closing.close = true;  // nothing follows an event stream on its connection
    const bool chunked = !ctx.http10;
    ReplyHead head(ctx);
    head_text(*head, resp, closing, chunked ? Framing::chunked : Framing::none, 0);
    std::array<std::string_view, 1> parts{*head};
    bool sent = co_await send_parts(socket, parts, ctx.pace);
    if (!sent) co_return Written::failed;
    if (ctx.head || !stream.producer) co_return Written::done;

    auto keep_alive = ctx.keep_alive.value_or(stream.keep_alive);
    auto stop = ctx.stop;
    auto pace = ctx.pace;
    bool written = true;
    auto streaming = run_event_stream(std::move(stream.producer), [&socket, keep_alive, stop, chunked, pace,
                                                                    &written](SseChannel& ch, SseBacklog& backlog) {
        return pump_until_peer_leaves(socket, ch, backlog, keep_alive, stop, chunked, pace, written);
    });
    co_await std::move(streaming);
    co_return written ? Written::done : Written::failed;
}

}  // namespace

asio::awaitable<Written> write_response(asio::ip::tcp::socket& socket, Response& resp, const WriteContext& ctx) {
    if (auto* bytes = std::get_if<std::string>(&resp.body)) {
        // Head and body in one call, tried here and now: a reply the socket
        // takes whole (nearly all of them) waits for nothing.
        const bool has_body = status_has_body(resp.status);
        ReplyHead head(ctx);
        head_text(*head, resp, ctx, has_body ? Framing::length : Framing::none, bytes->size());
        std::array<std::string_view, 2> parts{*head, has_body && !ctx.head ? std::string_view(*bytes) : std::string_view()};
        std::size_t first = 0;
        bool ok = true;
        if (const Sent sent = send_now(socket, parts, first, ctx.pace, false); sent != Sent::all) {
            ok = sent == Sent::blocked;
            if (ok) {
                auto rest = send_parts(socket, std::span(parts).subspan(first), ctx.pace);
                ok = co_await std::move(rest);
            }
        }
        if (bytes->size() >= large_reply_bytes) return_freed_memory_soon(socket.get_executor());
        co_return outcome(ok, ctx);
    }
    if (auto* file = std::get_if<FileBody>(&resp.body)) {
        auto op = write_file(socket, resp, *file, ctx);
        co_return co_await std::move(op);
    }
    auto op = write_stream(socket, resp, std::get<EventStream>(resp.body), ctx);
    co_return co_await std::move(op);
}

asio::awaitable<bool> send_all(asio::ip::tcp::socket& socket, std::string_view bytes, WritePace pace) {
    std::array<std::string_view, 1> parts{bytes};
    auto op = send_parts(socket, parts, pace);
    co_return co_await std::move(op);
}

}  // namespace gf::http
