#pragma once
// HTTP client on libcurl, driven by Asio: one curl multi handle per client,
// its socket events on the client's strand of one loop that all clients
// share and that has a thread of its own, a request started on its caller's
// thread, every curl call under the client's lock, sockets owned by Asio.
// A reply is handed
// to the caller on the caller's executor, whose loop counts the request as
// work until the reply has run there. Each request is an awaitable;
// cancelling it (an Asio cancellation signal, e.g. from `||` or a timeout)
// removes the transfer from the multi at once. When the caller's loop is shut
// down, its requests still in flight end there without a reply, as its other
// pending handlers do.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gf::client {

namespace asio = boost::asio;

using Headers = std::vector<std::pair<std::string, std::string>>;

// Cookies shared by every client built with the same jar (in memory only).
class CookieJar {
public:
    static std::shared_ptr<CookieJar> create();
    struct Impl;
    Impl* impl() const { return impl_.get(); }

private:
    std::shared_ptr<Impl> impl_;
};

struct HttpClientOptions {
    Headers default_headers;  // a request's own header of the same name wins
    std::chrono::milliseconds connect_timeout{3000};
    std::chrono::milliseconds request_timeout{30000};  // whole request, body included
    std::chrono::seconds idle_timeout{90};             // pooled connections older than this are dropped
    std::optional<std::chrono::seconds> tcp_keepalive;  // absent: library default (off)
    unsigned max_redirects = 5;  // 0: 3xx replies reach the caller
    std::shared_ptr<CookieJar> cookies;
    // "host:port:address" entries pinned past DNS (tests, local mirrors).
    std::vector<std::string> resolve;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;  // full URL, query included
    Headers headers;
    std::optional<std::string> body;  // sent as is (set content-type yourself)
    // Overrides the client's whole-request limit for this request.
    std::optional<std::chrono::milliseconds> timeout;
    // Largest body kept; a longer one fails with BodyTooLarge (checked on the
    // announced length and while streaming; the transfer stops at once).
    std::uint64_t body_limit = 32ull << 20;
    // Non-2xx replies come back with status and headers only; their body is not read.
    bool body_only_on_success = false;
};

struct HttpResponse {
    std::uint16_t status = 0;
    Headers headers;  // of the final reply; names lower-cased, in arrival order
    std::string body;
    std::string url;  // effective URL after redirects
    std::optional<std::uint64_t> content_length;  // as announced

    // First header of that (lower-case) name.
    const std::string* header(std::string_view name) const;
};

struct HttpError {
    enum class Kind : std::uint8_t {
        Build,      // request or client could not be set up
        Connect,    // resolve, connect, TLS set-up
        Timeout,
        Send,
        Receive,    // reading the reply or its body
        Redirect,   // too many redirects, redirect to a refused scheme
        BodyTooLarge,
        Aborted,    // cancelled
        Other,
    };
    Kind kind = Kind::Other;
    std::string description;  // one line
    std::optional<std::string> url;
    std::optional<std::uint64_t> announced_length;  // BodyTooLarge on Content-Length
    std::uint64_t limit = 0;                        // BodyTooLarge

    bool is_connect() const { return kind == Kind::Connect; }
    bool is_timeout() const { return kind == Kind::Timeout; }
};

class HttpClient {
public:
    // Fails (kind Build, no URL) when curl cannot set up a multi handle.
    // `ex` delivers the replies of a caller whose handler has no executor.
    static std::expected<std::shared_ptr<HttpClient>, HttpError> create(asio::any_io_executor ex,
                                                                        HttpClientOptions options);
    // Transfers still in flight end as cancelled.
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    asio::awaitable<std::expected<HttpResponse, HttpError>> send(HttpRequest request);

    const HttpClientOptions& options() const;

    struct Impl;

private:
    explicit HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace gf::client
