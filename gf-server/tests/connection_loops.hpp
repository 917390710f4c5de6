#pragma once
// Connection loops as the runtime has them: io_contexts run by one thread
// each, which the in-process servers of the tests hand their connections to.
#include <boost/asio.hpp>

#include <memory>
#include <thread>
#include <vector>

namespace gf::test {

class ConnectionLoops {
public:
    explicit ConnectionLoops(int count = 2) {
        for (int i = 0; i < count; ++i) {
            auto& ctx = *contexts_.emplace_back(std::make_unique<boost::asio::io_context>(1));
            work_.emplace_back(ctx.get_executor());
            executors_.emplace_back(ctx.get_executor());
            threads_.emplace_back([&ctx] { ctx.run(); });
        }
    }
    ~ConnectionLoops() { stop(); }
    ConnectionLoops(const ConnectionLoops&) = delete;
    ConnectionLoops& operator=(const ConnectionLoops&) = delete;

    const std::vector<boost::asio::any_io_executor>& executors() const { return executors_; }

    void stop() {
        work_.clear();
        for (auto& c : contexts_) c->stop();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        threads_.clear();
    }

private:
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<boost::asio::any_io_executor> executors_;
    std::vector<std::thread> threads_;
};

}  // namespace gf::test
