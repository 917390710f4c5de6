/*
 * Reads an HTTP/1.1 request body into one string, at most once. The constructor settles requests
 * that end with their head. For others, read_all refuses a too large declared length, answers an
 * expected "continue", then turns the head parser into a body parser and reads in pieces, each
 * with its deadline and its share of the body budget. The state it leaves behind tells
 * leaves_bytes whether the connection can be used again.
 */
#include "http/http1_body.hpp"

#include "http/body_budget.hpp"
#include "http/body_deadline.hpp"

#include <boost/beast/http/read.hpp>

#include <algorithm>

namespace gf::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

Http1Body::Http1Body(asio::ip::tcp::socket& socket, beast::flat_buffer& buffer, HeadParser& header,
                     ConnectionDeadline& deadline, const ServeOptions& options)
    : socket_(socket), buffer_(buffer), header_(header), deadline_(deadline), options_(options) {
    if (header_.is_done()) {
        state_ = State::read;
        bodyless_ = true;
    }
}

// A body nobody asked for counts as left over, just like one whose read failed.
bool Http1Body::leaves_bytes() const { return state_ != State::read; }

asio::awaitable<std::expected<std::string, BodyError>> Http1Body::read_all(std::size_t limit) {
    if (state_ == State::failed)
        co_return std::unexpected(BodyError{BodyError::Kind::transport, "body already consumed"});
    if (state_ == State::read) {
        // Without a body there is nothing to use up, so repeated calls all get an empty string.
        if (bodyless_) co_return std::string{};
        co_return std::unexpected(BodyError{BodyError::Kind::transport, "body already consumed"});
    }
    // Failed until proven otherwise: every early return below leaves it so, and only a complete
    // body changes it to read.
    state_ = State::failed;
    if (auto refused = refuse_before_body(header_, limit)) co_return std::unexpected(std::move(*refused));
    if (expects_continue(header_.get())) {
        static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
        auto sending = send_all(socket_, cont, WritePace{&deadline_, options_.write_timeout});
        if (!co_await std::move(sending)) co_return std::unexpected(BodyError{BodyError::Kind::transport, "the client left"});
    }
    // The parser is moved out of header_, so the head has to be examined before this point.
    BodyParser parser(std::move(header_));
    const std::size_t head_max = limit_body(parser, buffer_, limit);
    // Read piece by piece so that every piece moves the deadline: a body
    // that trickles in is cut as surely as one that stops.
    const auto start = ConnectionDeadline::clock::now();
    std::size_t received = 0;
    boost::system::error_code ec;
    // Cut for another body's sake: the deadline passes at once.
    BodyRoom room(options_.body_budget.get(), socket_.get_executor(),
                  [this] { deadline_.arm_until(ConnectionDeadline::clock::now()); });
    bool no_room = false;
    // A declared length bounds the buffer's growth; a chunked body only its limit.
    const std::size_t bound = static_cast<std::size_t>(std::min<std::uint64_t>(limit, parser.content_length().value_or(limit)));
    while (!parser.is_done()) {
        const auto due = body_due(options_, start, start, received);
        // Room for all one read may add, taken before the buffer grows for it.
        std::string& body = parser.get().body();
        // With a limit of 1000000 and a declared length of 5000, bound is 5000 and the size aimed
        // for stays within it.
        const std::size_t want = body_capacity(body.capacity(), std::min(bound, body.size() + body_read_ahead), bound);
        if (!co_await room.at_least(want, due) || room.evicted()) {
            no_room = true;
            break;
        }
        grow_body(body, want);
        deadline_.arm_until(due);
        auto [rec, n] = co_await bhttp::async_read_some(socket_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
        if (rec) {
            ec = rec;
            break;
        }
        received += n;
        room.progressed();
    }
    // An eviction during a read ends that read through the deadline, so ask once more: it is
    // reported as a timeout, not a transport error.
    no_room = no_room || room.evicted();
    deadline_.disarm();
    restore_buffer_limit(buffer_, head_max);
    // Capacity, not size, is the memory really held, and it must be noted before the string is
    // moved out.
    bytes_held_ = parser.get().body().capacity();
    // An expired deadline counts only together with a read error, so a body that was completed
    // anyway is kept.
    if (no_room || (ec && deadline_.expired)) co_return std::unexpected(BodyError{BodyError::Kind::timeout, body_timed_out});
    if (ec) co_return std::unexpected(body_read_error(ec));
    state_ = State::read;
    co_return std::move(parser.get().body());
}

}  // namespace gf::http
