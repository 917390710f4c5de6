/*
 * Talks HTTP/1.1 over one blocking socket, with a poll before each transfer as the time limit.
 * Received bytes land in buffer_ through fill(), and take_line() and take() cut pieces from its
 * front, so what one read leaves over serves the next. read_reply() builds on read_head() and
 * read_chunk(); a test that follows a stream calls those two itself, head first.
 */
#include "support/http_client_test.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <stdexcept>

namespace gf::test {

namespace {

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (same_name(n, name)) return v;
    return std::nullopt;
}

// Throws when it cannot connect. The destructor does not run for a constructor that throws, so the
// descriptor is closed by hand on that path.
HttpConnection::HttpConnection(unsigned short port, std::chrono::milliseconds timeout) : timeout_(timeout) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error("connect failed");
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

HttpConnection::~HttpConnection() { close(); }

void HttpConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void HttpConnection::set_timeout(std::chrono::milliseconds t) { timeout_ = t; }

// The kernel may take part of the data, so the loop drops what went out and goes on. The timeout
// applies to each wait, not to the whole. MSG_NOSIGNAL turns a broken pipe into an error instead
// of a signal that would kill the test.
bool HttpConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(timeout_.count())) <= 0) return false;
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Appends one piece of input, up to 65536 bytes. Timeout, close and error all give false.
bool HttpConnection::fill() {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(timeout_.count()));
    if (r <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
}

// Searches again after each fill, so a line or its line end may arrive in pieces. On failure the
// partial line stays in buffer_.
std::optional<std::string> HttpConnection::take_line() {
    for (;;) {
        auto pos = buffer_.find("\r\n");
        if (pos != std::string::npos) {
            std::string line = buffer_.substr(0, pos);
            buffer_.erase(0, pos + 2);
            return line;
        }
        if (!fill()) return std::nullopt;
    }
}

std::optional<std::string> HttpConnection::take(std::size_t n) {
    while (buffer_.size() < n)
        if (!fill()) return std::nullopt;
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
}

std::optional<HttpReply> HttpConnection::read_head(bool interim) {
    for (;;) {
        auto status_line = take_line();
        if (!status_line) return std::nullopt;
        HttpReply reply;
        // "HTTP/1.1 200 OK"
        if (status_line->size() < 12) return std::nullopt;
        // "HTTP/1.1 " takes 9 characters and the code 3, hence the minimum length of 12.
        reply.status = static_cast<unsigned>(std::stoi(status_line->substr(9, 3)));
        for (;;) {
            auto line = take_line();
            if (!line) return std::nullopt;
            if (line->empty()) break;
            auto colon = line->find(':');
            if (colon == std::string::npos) return std::nullopt;
            std::string value = line->substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            reply.headers.emplace_back(line->substr(0, colon), value);
        }
        // A 100 is followed by the real reply on the same connection, so read on.
        if (reply.status == 100 && !interim) continue;
        return reply;
    }
}

// The size is hexadecimal: "1a" means 26 bytes, and from_chars stops before an extension such as
// ";x".
std::optional<std::string> HttpConnection::read_chunk() {
    auto size_line = take_line();
    if (!size_line) return std::nullopt;
    std::size_t size = 0;
    auto r = std::from_chars(size_line->data(), size_line->data() + size_line->size(), size, 16);
    if (r.ec != std::errc{}) return std::nullopt;
    if (size == 0) {
        take_line();  // the empty line after the last chunk
        return std::string{};
    }
    auto data = take(size);
    if (!data) return std::nullopt;
    // Drops the line end after the data; otherwise the next size line would read as empty.
    if (!take(2)) return std::nullopt;
    return data;
}

// The order matters. Replies without a body come first, because a HEAD answer may carry a
// Content-Length that no bytes follow. Then comes chunked, then the length, and otherwise the body
// runs until fill() fails.
std::optional<HttpReply> HttpConnection::read_reply(bool head) {
    auto reply = read_head();
    if (!reply) return std::nullopt;
    if (head || reply->status == 204 || reply->status == 304) return reply;
    auto te = reply->header("transfer-encoding");
    if (te && *te == "chunked") {
        for (;;) {
            auto chunk = read_chunk();
            if (!chunk) return std::nullopt;
            if (chunk->empty()) break;
            reply->body += *chunk;
        }
        return reply;
    }
    if (auto len = reply->header("content-length")) {
        auto body = take(static_cast<std::size_t>(std::stoull(*len)));
        if (!body) return std::nullopt;
        reply->body = std::move(*body);
        return reply;
    }
    while (fill()) {
    }
    // A moved-from string has unspecified contents, so clear() makes sure it is empty.
    reply->body = std::move(buffer_);
    buffer_.clear();
    return reply;
}

// Bytes that arrive first go to buffer_ and restart the timeout. A reset counts as closed, and so
// does a connection already closed on this side.
bool HttpConnection::wait_closed() {
    if (fd_ < 0) return true;
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(timeout_.count()));
        if (r <= 0) return false;
        char buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n == 0) return true;
        if (n < 0) return errno == ECONNRESET;
        buffer_.append(buf, static_cast<std::size_t>(n));
    }
}

std::string request_text(unsigned short port, const HttpRequestSpec& spec) {
    std::string text = spec.method + " " + spec.target + " HTTP/1.1\r\n";
    // Starting from no_host lets both the flag and a caller's own Host line suppress the default
    // one.
    bool has_host = spec.no_host;
    for (const auto& [n, v] : spec.headers) has_host = has_host || same_name(n, "host");
    if (!has_host) text += "Host: localhost:" + std::to_string(port) + "\r\n";
    for (const auto& [n, v] : spec.headers) text += n + ": " + v + "\r\n";
    if (!spec.body.empty()) text += "Content-Length: " + std::to_string(spec.body.size()) + "\r\n";
    text += "\r\n";
    text += spec.body;
    return text;
}

// Throws when the connection fails, and gives nullopt when sending or reading does.
std::optional<HttpReply> http_request(unsigned short port, const HttpRequestSpec& spec) {
    HttpConnection c(port);
    if (!c.send(request_text(port, spec))) return std::nullopt;
    return c.read_reply(spec.method == "HEAD");
}

}  // namespace gf::test
