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
// Asked before the routes: a reply refuses the request, nullopt lets it pass.
using FakeGuard = std::function<std::optional<FakeReply>(const RecordedRequest&)>;
// Told of every reply a route gave (what a token endpoint issued, say).
using FakeObserver = std::function<void(const RecordedRequest&, const FakeReply&)>;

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
    // Requests to `host` whose path starts with `path_prefix` pass `guard`
    // first; a refused request is recorded but reaches no route.
    void guard(std::string host, std::string path_prefix, FakeGuard guard);
    // `observer` sees each reply given to `host` and `path` (after the routes).
    void observe(std::string host, std::string path, FakeObserver observer);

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

// The bearer rule of a fake OAuth site, strict like the real one: its token
// endpoint issues tokens (the "access_token" of each 2xx JSON reply) and its
// API answers only requests carrying "Authorization: Bearer " and the token
// issued last; a request without one, or with an older or unknown one, gets
// the site's own recorded refusal.
class FakeBearerSite {
public:
    struct Refusals {
        FakeReply missing;  // no bearer at all
        FakeReply stale;    // a bearer that is not the current token
    };
    // DeviantArt: 401 with the recorded "invalid_request" / "invalid_token" bodies.
    static Refusals deviantart();
    // Pixiv: 400 with the recorded OAuth-process error body, for both.
    static Refusals pixiv();

    FakeBearerSite(FakeUpstream& up, std::string host, std::string token_path, std::string api_host,
                   std::string api_prefix, Refusals refusals);

    // The token API requests must carry now (empty before the first issue).
    std::string current() const;
    // Makes the current token stale, as an expiry or a revocation at the site does.
    void revoke();
    // API requests refused so far.
    std::size_t refused() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace gf::test
