#pragma once
// How an HTTP/1.1 request is framed on a connection: the limits the parsers
// run with and the decisions taken between the head and the body. Free of
// sockets, so that whatever hands the parsers their bytes frames alike.
#include "http/request.hpp"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

namespace gf::http {

// A request body read into a string that holds what has arrived, unlike
// Beast's string body, which reserves the whole declared length at once: a
// body that stops short would pin its full length (and memory recycled
// from bodies before it is resident the moment it is handed out). The
// reader grows the string ahead of each read, within the body budget.
struct ArrivingBody {
    using value_type = std::string;

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
        void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
            if (length && *length > body_.max_size()) ec = boost::beast::http::error::buffer_overflow;
            else ec = {};
        }
        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
            const std::size_t extra = boost::beast::buffer_bytes(buffers);
            const std::size_t size = body_.size();
            if (extra > body_.max_size() - size) {
                ec = boost::beast::http::error::buffer_overflow;
                return 0;
            }
            body_.resize(size + extra);
            char* dest = body_.data() + size;
            for (auto b : boost::beast::buffers_range_ref(buffers)) {
                std::memcpy(dest, b.data(), b.size());
                dest += b.size();
            }
            ec = {};
            return extra;
        }
        void finish(boost::system::error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

using HeadParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;
using BodyParser = boost::beast::http::request_parser<ArrivingBody>;

// Request line, fields and the blank line, together.
inline constexpr std::size_t head_limit = 64 * 1024;

// What a connection's buffer holds for heads: this much for every
// connection, as nearly every head fits, and for a head that does not, a
// large buffer from the server's head budget, just over the head limit.
inline constexpr std::size_t head_buffer_small = 4 * 1024;
inline constexpr std::size_t large_head_buffer = head_limit + 4 * 1024;
// One read of a head takes at most this much.
inline constexpr std::size_t head_read_bytes = 16 * 1024;

// While a body is read the buffer may hold no more than it holds already or
// this, whichever is more: its bytes only pass through on their way into the
// body. Beast itself keeps reading for as long as a chunk line, a quoted
// chunk extension or a trailer goes on without its end; the buffer's own
// limit stops that with an error.
inline constexpr std::size_t body_read_allowance = 16 * 1024;
// The room a body read asks for ahead of one read.
inline constexpr std::size_t body_read_ahead = 128 * 1024;

// Sets a fresh parser up for the next request's head.
void start_head(HeadParser& parser);

// Parses the bytes of a head already in `buffer`, consuming what it used.
// True once the head is complete; false when more bytes are needed or `ec`
// says they cannot be a head.
bool parse_buffered_head(HeadParser& parser, boost::beast::flat_buffer& buffer, boost::system::error_code& ec);

// The only framing a request may announce besides a length is chunked,
// alone, on HTTP/1.1.
bool framing_understood(const HeadParser::value_type& head);

// Every byte of the target is visible ASCII.
bool target_readable(const HeadParser::value_type& head);

// More than one Host field: which one names the site is anyone's guess.
bool host_ambiguous(const HeadParser::value_type& head);

Request request_from_head(const HeadParser& parser, const asio::ip::tcp::endpoint& peer);

// The refusal due before a byte of the body is read: a declared length over
// the limit.
std::optional<BodyError> refuse_before_body(const HeadParser& parser, std::size_t limit);

// True when the client waits for an interim "100 Continue" before sending
// its body.
bool expects_continue(const HeadParser::value_type& head);

// While a chunked body is read, the connection's buffer may hold no more
// than it holds already or this, whichever is more. Until a quoted chunk
// extension closes, Beast rescans the chunk line from its start on every
// read (and past the line's end, looking for the quote), so the cost grows
// with the square of what it may gather meanwhile. Real chunk lines and
// trailers are a few bytes.
inline constexpr std::size_t chunk_line_allowance = 8 * 1024;

// `body` took over the head's parser; it stops once the body passes `limit`.
// The buffer the body is read through is held to the allowances above until
// `restore_buffer_limit` gives it back the limit returned.
std::size_t limit_body(BodyParser& body, boost::beast::flat_buffer& buffer, std::size_t limit);
void restore_buffer_limit(boost::beast::flat_buffer& buffer, std::size_t head_limit);

// What a body read that failed with `ec` tells the handler.
BodyError body_read_error(const boost::system::error_code& ec);

}  // namespace gf::http
