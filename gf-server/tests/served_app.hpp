#pragma once
// The whole router served in-process on a loopback port, for the suites
// that test handlers over real HTTP. A fixture derives from it, fills
// `AppState` and calls serve(); its destructor calls stop() before its own
// members go, since the served router holds them. Connections are served on
// loops of one thread each, as the runtime serves them.
#include "app/cleanup.hpp"
#include "connection_loops.hpp"
#include "curator/pipeline/run.hpp"
#include "handlers/app_state.hpp"
#include "handlers/routes.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "support/http_client_test.hpp"

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace gf::test {

class ServedApp {
public:
    ServedApp() = default;
    ServedApp(const ServedApp&) = delete;
    ServedApp& operator=(const ServedApp&) = delete;
    ~ServedApp() { stop(); }

    void serve(AppState& state, http::ServeOptions options = {}) {
        finished_ = done_.get_future().share();
        if (options.connection_executors.empty()) options.connection_executors = loops_.executors();
        if (!state.tasks) state.tasks = io_.get_executor();
        boost::asio::co_spawn(io_, http::serve(acceptor_, handlers::build_router(state), stop_, options),
                              [this](std::exception_ptr, std::expected<void, std::string>) { done_.set_value(); });
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    void stop() {
        if (threads_.empty()) return;
        stop_->set();
        finished_.wait_for(std::chrono::seconds(20));
        // Runs are cancelled and waited for, as the program's cleanup does
        // before its runtime stops: a run's tasks wait in our own queues,
        // which the loop does not own, so one still going when the loop stops
        // is never resumed nor destroyed. Polled from here: the loop's
        // threads return by themselves once nothing is left to run.
        curator::cancel_all_runs();
        const auto until = std::chrono::steady_clock::now() + app::cleanup_bound;
        while (curator::live_run_tasks() > 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const bool runs_ended = curator::live_run_tasks() == 0;
        io_.stop();
        for (auto& t : threads_) t.join();
        threads_.clear();
        loops_.stop();
        if (!runs_ended) {
            // The program's cleanup would time out here too.
            std::fputs("curate runs still going after the cleanup bound since they were cancelled\n", stderr);
            std::abort();
        }
    }

    unsigned short port() const { return port_; }
    boost::asio::io_context& io() { return io_; }

    // Runs a coroutine on the server's runtime (on a strand) and waits for it.
    template <typename T>
    T on_runtime(boost::asio::awaitable<T> aw) {
        std::promise<T> p;
        auto f = p.get_future();
        boost::asio::co_spawn(boost::asio::make_strand(io_), std::move(aw), [&p](std::exception_ptr e, T v) {
            if (e) p.set_exception(e);
            else p.set_value(std::move(v));
        });
        if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            throw std::runtime_error("runtime task timed out");
        return f.get();
    }
    void on_runtime(boost::asio::awaitable<void> aw) {
        std::promise<void> p;
        auto f = p.get_future();
        boost::asio::co_spawn(boost::asio::make_strand(io_), std::move(aw), [&p](std::exception_ptr e) {
            if (e) p.set_exception(e);
            else p.set_value();
        });
        if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            throw std::runtime_error("runtime task timed out");
        f.get();
    }

    HttpReply request(HttpRequestSpec spec) {
        auto r = http_request(port_, spec);
        if (!r) throw std::runtime_error("no reply to " + spec.method + " " + spec.target);
        return *r;
    }
    HttpReply get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
        HttpRequestSpec spec;
        spec.target = target;
        spec.headers = std::move(headers);
        return request(std::move(spec));
    }
    // A form body, as a page's form sends it.
    HttpReply post(const std::string& target, std::string body) {
        HttpRequestSpec spec;
        spec.method = "POST";
        spec.target = target;
        spec.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
        spec.body = std::move(body);
        return request(std::move(spec));
    }
    boost::json::value get_json(const std::string& target) { return boost::json::parse(get(target).body); }
    boost::json::value post_json(const std::string& target, std::string body) {
        return boost::json::parse(post(target, std::move(body)).body);
    }

private:
    // First in, last out: everything the fixture binds to it dies before it.
    boost::asio::io_context io_;
    ConnectionLoops loops_;
    boost::asio::ip::tcp::acceptor acceptor_{io_, {boost::asio::ip::make_address("127.0.0.1"), 0}};
    unsigned short port_ = acceptor_.local_endpoint().port();
    std::shared_ptr<async::LatchedNotifier> stop_ = std::make_shared<async::LatchedNotifier>();
    std::promise<void> done_;
    std::shared_future<void> finished_;
    std::vector<std::thread> threads_;
};

}  // namespace gf::test
