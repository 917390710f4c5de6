#pragma once
// One HTTP response as handlers produce it: status, headers and a body of
// bytes, an open file range or an event stream.
#include "gf/base/unique_fd.hpp"
#include "http/event_stream.hpp"
#include "http/headers.hpp"

#include <boost/json.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace gf::http {

// An open, read-only descriptor (close-on-exec), closed with the last owner.
class OpenFile {
public:
    explicit OpenFile(int fd) : fd_(fd) {}
    int fd() const { return fd_.get(); }

private:
    base::UniqueFd fd_;
};

// `length` bytes from `offset`: HTTP/1.1 hands them to sendfile, HTTP/2 reads
// them in chunks of file_chunk_size.
struct FileBody {
    std::shared_ptr<OpenFile> file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

inline constexpr std::size_t file_chunk_size = 65536;

struct Response {
    unsigned status = 200;
    Headers headers;
    std::variant<std::string, FileBody, EventStream> body;
};

inline constexpr const char* text_plain = "text/plain; charset=utf-8";
inline constexpr const char* text_html = "text/html; charset=utf-8";
inline constexpr const char* application_json = "application/json";
// The body of a 500 when a handler failed unexpectedly; the cause is logged.
inline constexpr const char* internal_error_text = "Internal server error";

// The page policy: scripts, styles and connections only from the app itself,
// images also from data and blob URLs, and no framing by any other page.
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; connect-src 'self'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

struct FixedField {
    std::string_view name;
    std::string_view value;
};

// The fields every reply carries on top of its own: X-Content-Type-Options
// on all, and on an HTML reply (by its Content-Type) the policy and
// X-Frame-Options too. Both writers (HTTP/1.1 and h2c) add the ones the
// response does not set itself.
std::span<const FixedField> protective_fields(const Response& resp);

Response empty_reply(unsigned status);
Response text_reply(unsigned status, std::string body);
Response html_reply(std::string body, unsigned status = 200);
// The value written with its keys in ascending byte order at every level.
Response json_reply(unsigned status, const boost::json::value& v);
// JSON text already written (for instance by to_ordered_json).
Response json_text_reply(unsigned status, std::string text);
Response redirect_reply(unsigned status, std::string location);
// 200 text/event-stream, no-cache.
Response event_stream_reply(EventProducer producer,
                            std::chrono::steady_clock::duration keep_alive = default_keep_alive);

}  // namespace gf::http
