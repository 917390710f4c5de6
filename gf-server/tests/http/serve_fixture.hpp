#pragma once
// A real server on an ephemeral loopback port, run on its own threads, for
// the tests of this folder. Connections are served on loops of one thread
// each, as the runtime serves them, unless the options name other executors.
#include "../connection_loops.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

#include <boost/asio.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace gf::test {

class TestServer {
public:
    explicit TestServer(http::Router router, http::ServeOptions options = {}, int threads = 2)
        : TestServer(std::make_shared<const http::Application>(std::move(router)), options, threads) {}

    explicit TestServer(std::shared_ptr<const http::Application> app, http::ServeOptions options = {},
                        int threads = 2)
        : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
          stop_(std::make_shared<async::LatchedNotifier>()) {
        if (options.connection_executors.empty()) options.connection_executors = loops_.executors();
        auto fut = done_.get_future();
        finished_ = fut.share();
        boost::asio::co_spawn(io_, http::serve(acceptor_, app, stop_, options),
                              [this](std::exception_ptr e, std::expected<void, std::string> r) {
                                  if (e) result_ = "exception";
                                  else if (!r) result_ = r.error();
                                  done_.set_value();
                              });
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }

    ~TestServer() {
        request_stop();
        finished_.wait_for(std::chrono::seconds(20));
        io_.stop();
        for (auto& t : threads_) t.join();
        loops_.stop();
    }

    unsigned short port() const { return port_; }
    void request_stop() { stop_->set(); }
    // True when serve() has completed within the wait.
    bool wait_finished(std::chrono::seconds wait = std::chrono::seconds(20)) {
        return finished_.wait_for(wait) == std::future_status::ready;
    }
    bool finished() { return wait_finished(std::chrono::seconds(0)); }
    const std::string& result() const { return result_; }
    boost::asio::io_context& io() { return io_; }

private:
    boost::asio::io_context io_;
    ConnectionLoops loops_;
    boost::asio::ip::tcp::acceptor acceptor_;
    unsigned short port_ = acceptor_.local_endpoint().port();
    std::shared_ptr<async::LatchedNotifier> stop_;
    std::promise<void> done_;
    std::shared_future<void> finished_;
    std::string result_;
    std::vector<std::thread> threads_;
};

}  // namespace gf::test
