// A client's byte stream framed into requests the way the server frames
// them: the same parser set-up, head limit, framing check and body limit,
// with the bytes handed out by a stream in memory instead of a socket.
// Input: one byte of set-up (low four bits: each read hands out 1 + that
// many bytes, 0 for whatever the parser asks; next two bits: the body
// limit), then the stream.
#include "http/extract.hpp"
#include "http/http1_framing.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using namespace gf::http;

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "http1_request: broken promise: %s\n", what);
    std::abort();
}

// Beast's synchronous reads run the same read-and-parse loop as the
// asynchronous ones the connection awaits. No read hands out a single byte:
// Beast 1.81 asserts that the trailer of an empty chunked body resumes with
// five bytes or more, where "0\r\n" and one more byte are four. Only debug
// builds check it (the server is built with NDEBUG) and parsing goes on
// correctly past it, so it is kept out of the way rather than reported on
// every run.
struct ByteStream {
    std::string_view bytes;
    std::size_t step = 0;
    std::size_t pos = 0;

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, error_code& ec) {
        ec = {};
        if (pos == bytes.size()) {
            ec = asio::error::eof;
            return 0;
        }
        std::string_view rest = bytes.substr(pos);
        if (step != 0 && rest.size() > step + 1) rest = rest.substr(0, step);
        std::size_t n = asio::buffer_copy(buffers, asio::buffer(rest.data(), rest.size()));
        pos += n;
        return n;
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        error_code ec;
        std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
};

struct Frame {
    std::string method;
    std::string target;
    std::string path;
    std::optional<std::string> query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::size_t end = 0;  // offset in the stream just past the request
    bool operator==(const Frame&) const = default;
};

// Why the connection stops reading requests. A body the parser gives up on
// is one outcome, limit or not: Beast 1.81 charges a chunk's size against the
// limit again each time it re-reads a chunk line whose quoted extension has
// not closed yet, so such a body may end over the limit when it arrives in
// pieces and as malformed when it arrives at once. Both refuse it.
enum class End { closed, head_refused, framing_refused, too_large, body_refused, close_asked };

struct Framing {
    std::vector<Frame> frames;
    End end = End::closed;
    bool operator==(const Framing&) const = default;
};

// Every request is taken with its body read, as a form handler does.
Framing frame_stream(std::string_view bytes, std::size_t step, std::size_t limit) {
    ByteStream stream{bytes, step};
    boost::beast::flat_buffer buffer(large_head_buffer);
    Framing out;
    auto offset = [&] { return stream.pos - buffer.size(); };
    std::size_t start = 0;
    for (;;) {
        HeadParser head;
        start_head(head);
        error_code ec;
        if (!parse_buffered_head(head, buffer, ec) && !ec) bhttp::read_header(stream, buffer, head, ec);
        if (ec) {
            out.end = ec == bhttp::error::end_of_stream ? End::closed : End::head_refused;
            return out;
        }
        check(offset() - start <= head_limit, "a head longer than the head limit was taken");
        if (!framing_understood(head.get())) {
            out.end = End::framing_refused;
            return out;
        }
        Request req = request_from_head(head, asio::ip::tcp::endpoint{});
        const bool keep_alive = head.get().keep_alive();
        const auto declared = head.content_length();
        const bool chunked = head.chunked();
        (void)expects_continue(head.get());

        Frame f{req.method, req.target, req.path, req.query, {}, {}, 0};
        for (const auto& [name, value] : req.headers.fields()) f.headers.emplace_back(name, value);
        if (!head.is_done()) {
            if (auto refused = refuse_before_body(head, limit)) {
                check(refused->kind == BodyError::Kind::too_large && declared && *declared > limit,
                      "refused before the body without a declared length over the limit");
                out.end = End::too_large;
                return out;
            }
            BodyParser body(std::move(head));
            const std::size_t head_room = limit_body(body, buffer, limit);
            std::uint64_t chunk_sum = 0;
            auto on_chunk = [&](std::uint64_t size, boost::beast::string_view, error_code&) { chunk_sum += size; };
            body.on_chunk_header(on_chunk);
            bhttp::read(stream, buffer, body, ec);
            restore_buffer_limit(buffer, head_room);
            if (ec) {
                check(!body_read_error(ec).message.empty(), "a body refusal without a message");
                out.end = End::body_refused;
                return out;
            }
            f.body = std::move(body.get().body());
            check(f.body.size() <= limit, "a body over the limit was taken");
            if (declared) check(f.body.size() == *declared, "body length differs from Content-Length");
            if (chunked) check(f.body.size() == chunk_sum, "body length differs from the sum of its chunks");
        } else {
            check(!chunked && (!declared || *declared == 0), "a body announced but none framed");
        }

        std::string tail = f.query ? f.path + "?" + *f.query : f.path;
        check(!f.path.empty(), "empty path");
        check(f.target.ends_with(tail) || (f.path == "/" && (!f.query || f.target.ends_with("?" + *f.query))),
              "path and query are not the end of the target");

        f.end = offset();
        start = f.end;
        out.frames.push_back(std::move(f));
        if (!keep_alive) {
            out.end = End::close_asked;
            return out;
        }
    }
}

// The same requests, save that one of the two may have refused a body the
// other took: what a chunked body may gather unparsed is held to an
// allowance, and whether a long chunk line or trailer ever waits there
// depends on how its bytes arrive.
bool same_framing(const Framing& a, const Framing& b) {
    if (a.frames.size() == b.frames.size()) return a == b;
    const Framing& shorter = a.frames.size() < b.frames.size() ? a : b;
    const Framing& longer = a.frames.size() < b.frames.size() ? b : a;
    if (shorter.end != End::body_refused) return false;
    return std::equal(shorter.frames.begin(), shorter.frames.end(), longer.frames.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static constexpr std::array<std::size_t, 4> limits = {0, 1, 64, body_limit};
    const std::size_t step = (data[0] & 0x0f) == 0 ? 0 : (data[0] & 0x0f) + 1;
    const std::size_t limit = limits[(data[0] >> 4) & 3];
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    Framing whole = frame_stream(bytes, 0, limit);
    // However the stream is cut into reads, it frames to the same requests.
    if (step != 0) check(same_framing(frame_stream(bytes, step, limit), whole), "framing depends on how the bytes arrive");
    if (whole.frames.empty()) return 0;

    // A pipelined request frames as it does alone, and so do the ones after it.
    const Frame& first = whole.frames.front();
    Framing alone = frame_stream(bytes.substr(0, first.end), 0, limit);
    check(alone.frames.size() == 1 && alone.frames.front() == first, "a pipelined request frames otherwise alone");
    if (whole.frames.size() > 1 || whole.end != End::close_asked) {
        Framing rest = frame_stream(bytes.substr(first.end), 0, limit);
        for (Frame& f : rest.frames) f.end += first.end;
        Framing later{{whole.frames.begin() + 1, whole.frames.end()}, whole.end};
        check(same_framing(rest, later), "the requests after a pipelined one frame otherwise alone");
    }
    return 0;
}
