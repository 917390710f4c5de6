#pragma once
// A small HTTP/1.1 server on an ephemeral loopback port standing in for an
// image site in tests: answers by host and path, records every request, and
// can reply slowly, stall, stream large bodies it never holds, or hang up.
// Any host name reaches it through *.localhost (n1.localhost, img.localhost …).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gf::test {

struct RecordedRequest {
    std::chrono::steady_clock::time_point at;
    std::string method;
    std::string host;    // Host header without port, lower-cased
    std::string target;  // path and query as sent
    std::string path;    // without query
    std::string query;   // after "?", empty when none
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;

    std::string header(const std::string& name) const;
    // Value of one query key, form-decoded.
    std::optional<std::string> param(std::string_view key) const;
};

struct FakeReply {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Streams this many bytes instead of `body`, never holding them.
    std::optional<std::uint64_t> stream_bytes;
    bool announce_length = true;  // false: no Content-Length, body ends when the connection closes
    std::optional<std::uint64_t> announced_length;  // a Content-Length other than the real one
    std::chrono::milliseconds delay{0};             // before the reply starts
    bool stall = false;                             // never answer
    bool hang_up = false;                           // close without answering

    static FakeReply json(std::string body, unsigned status = 200);
    static FakeReply text(std::string body, unsigned status = 200, std::string content_type = "text/plain");
    static FakeReply redirect(std::string location, unsigned status = 302);
};

using FakeHandler = std::function<FakeReply(const RecordedRequest&)>;

class FakeUpstream {
public:
    explicit FakeUpstream(int threads = 1);
    ~FakeUpstream();
    FakeUpstream(const FakeUpstream&) = delete;
    FakeUpstream& operator=(const FakeUpstream&) = delete;

    unsigned short port() const { return port_; }
    // "http://{host}:{port}"
    std::string origin(std::string_view host = "localhost") const;

    // Host "*" matches any host; the path is compared without the query.
    void on(std::string host, std::string path, FakeHandler handler);
    // Replies in order; the last one repeats.
    void on_sequence(std::string host, std::string path, std::vector<FakeReply> replies);
    void on(std::string host, std::string path, FakeReply reply);
    // Used when no route matches (default: 404 "not found").
    void fallback(FakeHandler handler);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(std::string_view path) const;
    void clear_requests();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
    unsigned short port_ = 0;
};

// The text of a file under tests/fixtures/upstream/.
std::string upstream_fixture(std::string_view relative);

}  // namespace gf::test
