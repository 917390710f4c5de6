#include "support/fake_upstream.hpp"

#include "support/temp_dir.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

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

std::string RecordedRequest::header(const std::string& name) const {
    auto it = headers.find(lower(name));
    return it == headers.end() ? std::string() : it->second;
}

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

struct FakeUpstream::Impl : std::enable_shared_from_this<Impl> {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::vector<std::thread> threads;
    mutable std::mutex m;
    std::vector<Route> routes;
    FakeHandler fallback = [](const RecordedRequest&) { return FakeReply::text("not found", 404); };
    std::vector<RecordedRequest> recorded;

    FakeReply answer(const RecordedRequest& r) {
        FakeHandler h;
        {
            std::lock_guard lock(m);
            recorded.push_back(r);
            for (auto it = routes.rbegin(); it != routes.rend(); ++it)
                if ((it->host == "*" || it->host == r.host) && it->path == r.path) {
                    h = it->handler;
                    break;
                }
            if (!h) h = fallback;
        }
        return h(r);
    }

    asio::awaitable<void> serve(tcp::socket sock) {
        boost::beast::flat_buffer buf;
        try {
            while (true) {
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

    asio::awaitable<void> accept_loop() {
        while (true) {
            auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(io, serve(std::move(sock)), asio::detached);
        }
    }
};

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

}  // namespace gf::test
