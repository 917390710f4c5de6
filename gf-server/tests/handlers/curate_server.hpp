#pragma once
// The whole router served in-process on a loopback port, with a real catalog
// in a temp folder, the Kemono source pointed at a fake archive, and a
// curator whose registry tests can fill directly.
#include "app/app_state.hpp"
#include "curator/pipeline/curator.hpp"
#include "gf/client/multi.hpp"
#include "gf/client/source/kemono.hpp"
#include "handlers/routes.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "store/catalog.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_client_test.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace gf::handlers::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct ServerOptions {
    std::optional<std::chrono::steady_clock::duration> keep_alive;
    std::shared_ptr<worker::PyWorker> worker;
    // Extra sources next to "kemono" (by name).
    std::map<std::string, std::shared_ptr<client::Source>> extra_sources;
};

class CurateServer {
public:
    explicit CurateServer(ServerOptions opts = {})
        : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), stop_(std::make_shared<async::LatchedNotifier>()) {
        auto cfg = client::ClientConfig::defaults();
        cfg.api_base_url = boost::urls::url(up.origin());
        cfg.min_page_delay_ms = 0;
        cfg.request_timeout_secs = 20;
        cfg.image_fetch_timeout_secs = 20;
        cfg.max_retries = 0;
        auto kemono = client::KemonoSource::create(io_.get_executor(), cfg);
        if (!kemono) throw std::runtime_error(kemono.error().text());
        (*kemono)->inner()->backoff_unit = 1ms;
        state.source_map["kemono"] = *kemono;
        for (auto& [name, s] : opts.extra_sources) state.source_map[name] = s;
        state.default_source = "kemono";
        auto multi = client::MultiSource::create(state.source_map, "kemono");
        if (!multi) throw std::runtime_error(multi.error());
        state.sources = *multi;
        state.cache_dir = dir / "cache";
        state.datasets_dir = dir / "datasets";
        std::filesystem::create_directories(state.cache_dir);
        std::filesystem::create_directories(state.datasets_dir);
        auto catalog = store::open_catalog(dir / "catalog.db");
        if (!catalog) throw std::runtime_error(catalog.error());
        state.catalog = *catalog;
        state.curator = curator::make_curator(opts.worker);
        state.info = std::make_shared<AppInfo>();
        state.shutdown = std::make_shared<async::LatchedNotifier>();

        auto app = build_router(state);
        http::ServeOptions serve_opts;
        serve_opts.keep_alive = opts.keep_alive;
        auto fut = done_.get_future();
        finished_ = fut.share();
        asio::co_spawn(io_, http::serve(acceptor_, app, stop_, serve_opts),
                       [this](std::exception_ptr, std::expected<void, std::string>) { done_.set_value(); });
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }

    ~CurateServer() {
        stop_->set();
        finished_.wait_for(20s);
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    unsigned short port() const { return port_; }
    asio::io_context& io() { return io_; }

    // Runs a coroutine on the server's runtime and waits for it.
    template <typename T>
    T on_runtime(asio::awaitable<T> aw) {
        std::promise<T> p;
        auto f = p.get_future();
        asio::co_spawn(io_, std::move(aw), [&p](std::exception_ptr e, T v) {
            if (e) p.set_exception(e);
            else p.set_value(std::move(v));
        });
        if (f.wait_for(30s) != std::future_status::ready) throw std::runtime_error("runtime task timed out");
        return f.get();
    }
    void on_runtime(asio::awaitable<void> aw) {
        std::promise<void> p;
        auto f = p.get_future();
        asio::co_spawn(io_, std::move(aw), [&p](std::exception_ptr e) {
            if (e) p.set_exception(e);
            else p.set_value();
        });
        if (f.wait_for(30s) != std::future_status::ready) throw std::runtime_error("runtime task timed out");
        f.get();
    }

    gf::test::HttpReply get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
        gf::test::HttpRequestSpec spec;
        spec.target = target;
        spec.headers = std::move(headers);
        auto r = gf::test::http_request(port_, spec);
        if (!r) throw std::runtime_error("no reply to GET " + target);
        return *r;
    }
    gf::test::HttpReply post(const std::string& target, std::string body) {
        gf::test::HttpRequestSpec spec;
        spec.method = "POST";
        spec.target = target;
        spec.body = std::move(body);
        auto r = gf::test::http_request(port_, spec);
        if (!r) throw std::runtime_error("no reply to POST " + target);
        return *r;
    }
    boost::json::value get_json(const std::string& target) { return boost::json::parse(get(target).body); }
    boost::json::value post_json(const std::string& target, std::string body) {
        return boost::json::parse(post(target, std::move(body)).body);
    }

private:
    // First in, last out: everything below may hold objects bound to it.
    asio::io_context io_;

public:
    gf::test::TempDir dir{"gf-curateapi"};
    gf::test::FakeUpstream up;
    AppState state;

private:
    asio::ip::tcp::acceptor acceptor_;
    unsigned short port_ = acceptor_.local_endpoint().port();
    std::shared_ptr<async::LatchedNotifier> stop_;
    std::promise<void> done_;
    std::shared_future<void> finished_;
    std::vector<std::thread> threads_;
};

// Server-sent events read off one open connection.
struct SseMessage {
    std::string event;
    std::string data;
    bool keep_alive = false;
};

class SseReader {
public:
    SseReader(unsigned short port, const std::string& target, std::chrono::milliseconds timeout = 20s)
        : conn_(port, timeout) {
        conn_.send("GET " + target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n");
        auto head = conn_.read_head();
        if (!head) throw std::runtime_error("no event-stream head");
        head_ = *head;
    }
    const gf::test::HttpReply& head() const { return head_; }
    void set_timeout(std::chrono::milliseconds t) { conn_.set_timeout(t); }

    // The next event or keep-alive; nullopt on timeout or end of stream.
    std::optional<SseMessage> next() {
        for (;;) {
            auto pos = buffer_.find("\n\n");
            if (pos != std::string::npos) {
                std::string block = buffer_.substr(0, pos);
                buffer_.erase(0, pos + 2);
                return parse(block);
            }
            auto chunk = conn_.read_chunk();
            if (!chunk || chunk->empty()) return std::nullopt;
            buffer_ += *chunk;
        }
    }
    // The next real event, skipping keep-alives.
    std::optional<SseMessage> next_event() {
        for (;;) {
            auto m = next();
            if (!m || !m->keep_alive) return m;
        }
    }
    bool wait_closed() { return conn_.wait_closed(); }

private:
    static SseMessage parse(const std::string& block) {
        SseMessage m;
        if (block == ":") {
            m.keep_alive = true;
            return m;
        }
        std::size_t start = 0;
        while (start <= block.size()) {
            auto end = block.find('\n', start);
            std::string line = block.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (line.starts_with("event:")) m.event = line.substr(line.starts_with("event: ") ? 7 : 6);
            else if (line.starts_with("data:")) m.data += line.substr(line.starts_with("data: ") ? 6 : 5);
            if (end == std::string::npos) break;
            start = end + 1;
        }
        return m;
    }

    gf::test::HttpConnection conn_;
    gf::test::HttpReply head_;
    std::string buffer_;
};

}  // namespace gf::handlers::test
