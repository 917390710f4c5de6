#pragma once
// A small blocking HTTP/1.1 client over loopback for tests: raw bytes out,
// parsed replies (length, chunked or until close) back, and chunk-by-chunk
// reading for event streams. Every read gives up after the timeout.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gf::test {

struct HttpReply {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // First header of that name (case-insensitive), or nullopt.
    std::optional<std::string> header(std::string_view name) const;
};

class HttpConnection {
public:
    explicit HttpConnection(unsigned short port, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    // False when the peer no longer takes bytes.
    bool send(std::string_view bytes);
    // One whole reply; `head` for the answer to a HEAD request (no body).
    std::optional<HttpReply> read_reply(bool head = false);
    // Status line and headers only, leaving the body on the connection;
    // interim 1xx answers are skipped unless `interim` is set.
    std::optional<HttpReply> read_head(bool interim = false);
    // The next chunk of a chunked body; "" for the last chunk; nullopt on
    // timeout or close.
    std::optional<std::string> read_chunk();
    // True when the peer closes (reads and drops anything before that).
    bool wait_closed();
    // Shorter or longer waits for the reads that follow.
    void set_timeout(std::chrono::milliseconds t);
    void close();
    // The socket, for tests that look at its state.
    int fd() const { return fd_; }

private:
    bool fill();
    std::optional<std::string> take_line();
    std::optional<std::string> take(std::size_t n);

    int fd_ = -1;
    std::string buffer_;
    std::chrono::milliseconds timeout_;
};

// One request on a fresh connection. Adds "Host: localhost:<port>" unless
// `raw_headers` carries a Host line (or `no_host` is set), plus Content-Length
// for a body.
struct HttpRequestSpec {
    std::string method = "GET";
    std::string target = "/";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool no_host = false;
};
std::optional<HttpReply> http_request(unsigned short port, const HttpRequestSpec& spec);
std::string request_text(unsigned short port, const HttpRequestSpec& spec);

}  // namespace gf::test
