#pragma once
// Shared set-up of the worker tests: fake worker scripts in a temp folder,
// short supervisor limits, a two-thread runtime and a capture of the log.
#include "curator/worker/py_worker.hpp"

#include "gf/log/filter.hpp"
#include "gf/log/install.hpp"
#include "support/child_procs.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace gf::worker::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr const char* python = "/usr/bin/python3";

// Log events go to fd 1 in one write each; while captured they land in a file.
class LogCapture {
public:
    explicit LogCapture(const std::filesystem::path& file) : file_(file) {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    ~LogCapture() {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        if (::testing::Test::HasFailure()) std::printf("--- captured log ---\n%s--- end ---\n", text().c_str());
    }
    std::string text() const { return gf::test::read_file(file_); }
    bool contains(std::string_view s) const { return text().find(s) != std::string::npos; }
    std::size_t count(std::string_view s) const {
        std::string t = text();
        std::size_t n = 0;
        for (auto p = t.find(s); p != std::string::npos; p = t.find(s, p + 1)) ++n;
        return n;
    }

private:
    std::filesystem::path file_;
    int saved_ = -1;
};

inline WorkerLimits fast_limits() {
    WorkerLimits l;
    l.ready_period = 100ms;
    // Generous guards: a loaded CI machine may take seconds to start Python.
    l.ready_silence = 60s;
    l.ready_total = 120s;
    l.backoff_base = 300ms;
    l.exit_grace = 1s;
    l.classify_timeout = 60s;
    return l;
}

// The protocol loop most fake workers share: `answer(req)` returns the reply
// dict, or None to keep the request unanswered.
inline constexpr const char* fake_prelude = R"PY(
import json, os, sys, threading, time
out_lock = threading.Lock()
def send(obj):
    with out_lock:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()
def raw(text):
    with out_lock:
        sys.stdout.write(text)
        sys.stdout.flush()
def serve(answer, on_eof=lambda: None):
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        req = json.loads(line)
        reply = answer(req)
        if reply is not None:
            send(reply)
    on_eof()
)PY";

class WorkerTest : public ::testing::Test {
protected:
    WorkerTest() { log::install({*log::parse_filter("debug"), false}); }
    ~WorkerTest() override { log::install({}); }

    // Writes a fake worker script (the prelude plus `body`) and returns its path.
    std::filesystem::path script(std::string_view name, std::string_view body) {
        auto p = dir / name;
        gf::test::write_file(p, std::string(fake_prelude) + std::string(body));
        return p;
    }

    std::shared_ptr<PyWorker> make_worker(const std::filesystem::path& script_path, WorkerLimits limits = fast_limits(),
                                          std::vector<std::string> dotenv_keys = {},
                                          std::map<std::string, std::string> extra_env = {}) {
        PyWorkerConfig c;
        c.python = python;
        c.script = script_path;
        c.home = dir.path();
        c.dotenv_keys = std::move(dotenv_keys);
        c.extra_env = std::move(extra_env);
        c.limits = limits;
        return std::make_shared<PyWorker>(std::move(c));
    }

    // On a strand of the two-thread runtime, as the server runs its tasks:
    // the two sides of a race (a ready line against its watch, say) must not
    // run on both threads at once.
    template <typename T>
    T run(asio::awaitable<T> aw) {
        return gf::test::run_async(io, on_strand(std::move(aw)), 2);
    }
    void run(asio::awaitable<void> aw) { gf::test::run_async(io, on_strand(std::move(aw)), 2); }
    template <typename T>
    asio::awaitable<T> on_strand(asio::awaitable<T> aw) {
        auto op = asio::co_spawn(asio::make_strand(io), std::move(aw), asio::use_awaitable);
        co_return co_await std::move(op);
    }

    gf::test::TempDir dir{"gf-worker-test"};
    asio::io_context io;
    LogCapture logs{dir / "captured.log"};
};

using gf::test::process_alive;

// Polls `pred` until it holds or the guard time passes.
template <typename P>
asio::awaitable<bool> eventually(P pred, std::chrono::milliseconds guard = 10000ms) {
    auto until = std::chrono::steady_clock::now() + guard;
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) co_return true;
        t.expires_after(20ms);
        co_await t.async_wait(asio::use_awaitable);
    }
    co_return pred();
}

inline asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(d);
    co_await t.async_wait(asio::use_awaitable);
}

}  // namespace gf::worker::test
