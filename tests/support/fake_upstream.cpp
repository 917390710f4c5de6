/*
 * Runs a loopback HTTP server on its own threads and answers from tables that tests fill in.
 * Impl::serve turns what it reads into a RecordedRequest, Impl::answer records it and takes it
 * through guards, a route or the fallback, and observers, and the FakeReply that comes back steers
 * how serve writes the response. The tables and the record share one mutex, so tests may change or
 * read them while the server runs. FakeBearerSite builds on this: its observer learns tokens from
 * replies and its guard checks them on later requests.
 */
#include "support/fake_upstream.hpp"

#include "support/temp_dir.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>

#include <thread>

namespace gf::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

// Turns + into a space and %XX into one byte, so "a%20b+c" gives "a b c".
std::string form_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out.push_back(' ');
        } else if (s[i] == '%' && i + 2 < s.size()) {
            out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

const char* reason(unsigned status) {
    switch (status) {
        case 200: return "OK";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 307: return "Temporary Redirect";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

}  // namespace

// A missing header gives an empty string, the same as a header sent without a value.
std::string RecordedRequest::header(const std::string& name) const {
    auto it = headers.find(lower(name));
    return it == headers.end() ? std::string() : it->second;
}

// Splits at & and = before decoding, so an encoded %26 or %3D stays part of its value. The first
// matching key wins: in "a=1&b=x+y&b=2", "b" gives "x y". A key without = gives an empty string,
// an absent one nullopt.
std::optional<std::string> RecordedRequest::param(std::string_view key) const {
    std::string_view q = query;
    while (!q.empty()) {
        auto amp = q.find('&');
        auto pair = q.substr(0, amp);
        auto eq = pair.find('=');
        if (form_decode(pair.substr(0, eq)) == key)
            return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        q.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

FakeReply FakeReply::json(std::string body, unsigned status) {
    return text(std::move(body), status, "application/json");
}

FakeReply FakeReply::text(std::string body, unsigned status, std::string content_type) {
    FakeReply r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", std::move(content_type));
    return r;
}

FakeReply FakeReply::redirect(std::string location, unsigned status) {
    FakeReply r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

struct Route {
    std::string host, path;
    FakeHandler handler;
};

struct Guard {
    std::string host, prefix;
    FakeGuard check;
};

struct Observer {
    std::string host, path;
    FakeObserver see;
};

bool host_matches(const std::string& pattern, const std::string& host) { return pattern == "*" || pattern == host; }

// m guards routes, fallback, recorded, guards and observers.
struct FakeUpstream::Impl : std::enable_shared_from_this<Impl> {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::vector<std::thread> threads;
    mutable std::mutex m;
    std::vector<Route> routes;
    FakeHandler fallback = [](const RecordedRequest&) { return FakeReply::text("not found", 404); };
    std::vector<RecordedRequest> recorded;
    std::vector<Guard> guards;
    std::vector<Observer> observers;

    // Copies the matching callbacks under the lock and runs them after releasing it, so a handler
    // may itself call requests() or on() without a deadlock. With several server threads, one
    // handler can run for two requests at the same time.
    FakeReply answer(const RecordedRequest& r) {
        FakeHandler h;
        std::vector<FakeGuard> checks;
        std::vector<FakeObserver> watching;
        {
            std::lock_guard lock(m);
            recorded.push_back(r);
            for (auto& g : guards)
                if (host_matches(g.host, r.host) && r.path.starts_with(g.prefix)) checks.push_back(g.check);
            for (auto& o : observers)
                if (host_matches(o.host, r.host) && o.path == r.path) watching.push_back(o.see);
            // Searched from the newest, so registering a host and path again overrides the earlier
            // route.
            for (auto it = routes.rbegin(); it != routes.rend(); ++it)
                if (host_matches(it->host, r.host) && it->path == r.path) {
                    h = it->handler;
                    break;
                }
            if (!h) h = fallback;
        }
        // Guards run in registration order and the first refusal ends it; neither the handler nor
        // the observers see that request.
        for (auto& check : checks)
            if (auto refusal = check(r)) return std::move(*refusal);
        FakeReply reply = h(r);
        // Observers run before the reply is written, so a token they store is already current when
        // the client receives it.
        for (auto& see : watching) see(r, reply);
        return reply;
    }

    // Handles the requests of one connection in turn. Failed reads and writes throw, and the catch
    // at the end lets the coroutine finish, which closes the socket.
    asio::awaitable<void> serve(tcp::socket sock) {
        // Lives across the loop turns because one read may already pull in bytes of the next
        // request.
        boost::beast::flat_buffer buf;
        try {
            while (true) {
                // A parser handles one message, so each turn needs a new one. The limit is 64 *
                // 1048576 = 67108864 bytes; a larger body fails the read.
                http::request_parser<http::string_body> parser;
                parser.body_limit(64 << 20);
                co_await http::async_read(sock, buf, parser, asio::use_awaitable);
                auto& req = parser.get();
                RecordedRequest rec;
                rec.at = std::chrono::steady_clock::now();
                rec.method = std::string(req.method_string());
                rec.target = std::string(req.target());
                auto q = rec.target.find('?');
                rec.path = rec.target.substr(0, q);
                rec.query = q == std::string::npos ? "" : rec.target.substr(q + 1);
                for (auto& f : req) rec.headers[lower(f.name_string())] = std::string(f.value());
                auto host = rec.header("host");
                rec.host = lower(host.substr(0, host.rfind(':') == std::string::npos ? host.size() : host.rfind(':')));
                rec.body = req.body();
                bool keep = req.keep_alive();

                FakeReply reply = answer(rec);
                asio::steady_timer timer(sock.get_executor());
                // Wins over delay and hang_up. The timer wait holds no thread, and the connection
                // then closes with nothing sent.
                if (reply.stall) {
                    timer.expires_after(std::chrono::minutes(5));
                    co_await timer.async_wait(asio::use_awaitable);
                    co_return;
                }
                if (reply.delay.count() > 0) {
                    timer.expires_after(reply.delay);
                    co_await timer.async_wait(asio::use_awaitable);
                }
                if (reply.hang_up) co_return;

                std::uint64_t size = reply.stream_bytes ? *reply.stream_bytes : reply.body.size();
                std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
                for (auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
                // Without a length the client can tell the end of the body only by the close, so
                // the connection cannot be kept.
                if (reply.announce_length)
                    head += "Content-Length: " + std::to_string(reply.announced_length.value_or(size)) + "\r\n";
                else
                    keep = false;
                head += keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
                if (!reply.stream_bytes) {
                    std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(reply.body)};
                    co_await asio::async_write(sock, bufs, asio::use_awaitable);
                } else {
                    co_await asio::async_write(sock, asio::buffer(head), asio::use_awaitable);
                    // One shared 64 KiB block is sent repeatedly, so memory stays flat for any
                    // size. For 150000 bytes the writes are 65536, 65536 and 18928.
                    static const std::string chunk(64 * 1024, 'x');
                    std::uint64_t left = size;
                    while (left > 0) {
                        auto n = std::min<std::uint64_t>(left, chunk.size());
                        co_await asio::async_write(sock, asio::buffer(chunk.data(), n), asio::use_awaitable);
                        left -= n;
                    }
                }
                if (!keep) {
                    boost::system::error_code ec;
                    sock.shutdown(tcp::socket::shutdown_send, ec);
                    co_return;
                }
            }
        } catch (const std::exception&) {
            // The peer went away: nothing to answer.
        }
    }

    // as_tuple hands the error back as a value, so a failed accept ends the loop without throwing.
    // Each connection gets its own coroutine, so a stalled one does not hold up the others.
    asio::awaitable<void> accept_loop() {
        while (true) {
            auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(io, serve(std::move(sock)), asio::detached);
        }
    }
};

// Port 0 lets the system pick a free port, which can be read back only after bind. Listening
// starts before the constructor returns, so clients can connect at once. accept_loop is spawned
// before the threads start because run() returns when it has no work.
FakeUpstream::FakeUpstream(int threads) : impl_(std::make_shared<Impl>()) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    for (int i = 0; i < std::max(threads, 1); ++i) impl_->threads.emplace_back([impl = impl_] { impl->io.run(); });
}

// stop() abandons pending waits, such as a stall, but join() still waits for a handler that is
// running.
FakeUpstream::~FakeUpstream() {
    impl_->io.stop();
    for (auto& t : impl_->threads) t.join();
}

std::string FakeUpstream::origin(std::string_view host) const {
    return "http://" + std::string(host) + ":" + std::to_string(port_);
}

void FakeUpstream::on(std::string host, std::string path, FakeHandler handler) {
    std::lock_guard lock(impl_->m);
    impl_->routes.push_back({lower(host), std::move(path), std::move(handler)});
}

void FakeUpstream::on(std::string host, std::string path, FakeReply reply) {
    on(std::move(host), std::move(path), [reply](const RecordedRequest&) { return reply; });
}

// The counter has its own mutex because handlers run outside the table lock. The index is capped
// at the last entry: three replies give 0, 1, 2, 2 and so on. The list must hold at least one
// reply.
void FakeUpstream::on_sequence(std::string host, std::string path, std::vector<FakeReply> replies) {
    auto state = std::make_shared<std::pair<std::mutex, std::size_t>>();
    auto list = std::make_shared<std::vector<FakeReply>>(std::move(replies));
    on(std::move(host), std::move(path), [state, list](const RecordedRequest&) {
        std::lock_guard lock(state->first);
        auto i = std::min(state->second++, list->size() - 1);
        return (*list)[i];
    });
}

void FakeUpstream::fallback(FakeHandler handler) {
    std::lock_guard lock(impl_->m);
    impl_->fallback = std::move(handler);
}

void FakeUpstream::guard(std::string host, std::string path_prefix, FakeGuard guard) {
    std::lock_guard lock(impl_->m);
    impl_->guards.push_back({lower(host), std::move(path_prefix), std::move(guard)});
}

void FakeUpstream::observe(std::string host, std::string path, FakeObserver observer) {
    std::lock_guard lock(impl_->m);
    impl_->observers.push_back({lower(host), std::move(path), std::move(observer)});
}

std::vector<RecordedRequest> FakeUpstream::requests() const {
    std::lock_guard lock(impl_->m);
    return impl_->recorded;
}

std::vector<RecordedRequest> FakeUpstream::requests_to(std::string_view path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : requests())
        if (r.path == path) out.push_back(r);
    return out;
}

void FakeUpstream::clear_requests() {
    std::lock_guard lock(impl_->m);
    impl_->recorded.clear();
}

std::string upstream_fixture(std::string_view relative) {
    return read_file(std::filesystem::path(GF_FIXTURES_DIR) / "upstream" / relative);
}

// Both callbacks share ownership of this, so it stays valid in the server after the FakeBearerSite
// is gone.
struct FakeBearerSite::State {
    mutable std::mutex m;
    std::string current;
    std::size_t refused = 0;
    Refusals refusals;
};

FakeBearerSite::Refusals FakeBearerSite::deviantart() {
    return {FakeReply::json(upstream_fixture("deviantart/error_401_no_access_token_aycabta.json"), 401),
            FakeReply::json(upstream_fixture("deviantart/error_401_invalid_token_aycabta.json"), 401)};
}

FakeBearerSite::Refusals FakeBearerSite::pixiv() {
    auto oauth = FakeReply::json(upstream_fixture("pixiv/error_400_oauth_invalid_request_tsubasa.json"), 400);
    return {oauth, oauth};
}

// Uses `up` just to register and does not keep it. Guards run before routes, so the token path
// must not fall under api_prefix on api_host, or a client without a token could never get one.
FakeBearerSite::FakeBearerSite(FakeUpstream& up, std::string host, std::string token_path, std::string api_host,
                               std::string api_prefix, Refusals refusals)
    : state_(std::make_shared<State>()) {
    state_->refusals = std::move(refusals);
    up.observe(std::move(host), std::move(token_path), [state = state_](const RecordedRequest&, const FakeReply& reply) {
        // Replies outside 2xx, unparsable bodies and missing, non-string or empty tokens leave the
        // current token as it was.
        if (reply.status < 200 || reply.status > 299) return;
        boost::system::error_code ec;
        auto v = boost::json::parse(reply.body, ec);
        if (ec || !v.is_object()) return;
        const auto* token = v.as_object().if_contains("access_token");
        if (!token || !token->is_string() || token->as_string().empty()) return;
        std::lock_guard lock(state->m);
        state->current = std::string(token->as_string());
    });
    up.guard(std::move(api_host), std::move(api_prefix), [state = state_](const RecordedRequest& r) -> std::optional<FakeReply> {
        const std::string auth = r.header("authorization");
        std::lock_guard lock(state->m);
        // "Bearer " is 7 characters, compared without case, and something must follow it; the
        // token itself must match exactly. With current "abc", "bearer abc" passes, "Bearer abd"
        // is stale and "Basic abc" counts as missing.
        const bool bearer = auth.size() > 7 && lower(auth.substr(0, 7)) == "bearer ";
        if (bearer && !state->current.empty() && auth.substr(7) == state->current) return std::nullopt;
        ++state->refused;
        return bearer ? state->refusals.stale : state->refusals.missing;
    });
}

std::string FakeBearerSite::current() const {
    std::lock_guard lock(state_->m);
    return state_->current;
}

// With an empty current the guard lets nothing through, so a bearer gets the stale reply until the
// token endpoint issues a new one.
void FakeBearerSite::revoke() {
    std::lock_guard lock(state_->m);
    state_->current.clear();
}

std::size_t FakeBearerSite::refused() const {
    std::lock_guard lock(state_->m);
    return state_->refused;
}

}  // namespace gf::test
