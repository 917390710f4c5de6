/*
 * Lets a test run training steps against a live server and watch them from its own thread.
 * TrainServer lays out the app folder, opens the stores in it, fills the shared `state` and only
 * then starts serving. A test then writes its scripts, starts a step and polls through `wait_idle`
 * or `wait_lines`, while `drain` empties an event receiver it holds. Teardown runs the other way:
 * the step is ended while the runtime still works, then the server stops.
 */
#pragma once
// A training runner over a real app folder in a temp directory, with fake
// training scripts written by the tests and the whole router served on a
// loopback port.
#include "handlers/app_state.hpp"
#include "curator/pipeline/curator.hpp"
#include "handlers/routes.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "labels/label_store.hpp"
#include "store/catalog.hpp"
#include "../served_app.hpp"
#include "../sse_client.hpp"
#include "support/http_client_test.hpp"
#include "support/temp_dir.hpp"
#include "train/stop.hpp"
#include "train/train_state.hpp"

#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace gf::train::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr const char* test_python = "/usr/bin/python3";

struct TrainServerOptions {
    std::string python = test_python;
    // Left empty, it is handed to the server options as it is.
    std::optional<std::chrono::steady_clock::duration> keep_alive;
};

class TrainServer : public gf::test::ServedApp {
public:
    // The folders must exist before the catalog and the label store are opened in them. Failures
    // are thrown because gtest's fatal assertions cannot be used in a constructor; the destructor
    // body does not run in that case.
    explicit TrainServer(TrainServerOptions opts = {}) {
        home = dir.path() / "app";
        scripts = home / "py";
        std::filesystem::create_directories(scripts);
        state.cache_dir = home / "cache";
        state.datasets_dir = home / "datasets";
        std::filesystem::create_directories(state.cache_dir);
        std::filesystem::create_directories(state.datasets_dir);
        auto catalog = store::open_catalog(home / "catalog.db");
        if (!catalog) throw std::runtime_error(catalog.error());
        state.catalog = *catalog;
        auto labels = labels::load_label_store(home / "labels.jsonl");
        if (!labels) throw std::runtime_error(labels.error().message);
        state.labels = *labels;
        state.curator = curator::make_curator(nullptr);
        TrainConfig tc;
        tc.python = opts.python;
        tc.tmp_dir = home / "tmp";
        tc.home = home;
        tc.scripts_dir = scripts;
        tc.hidden_env = {"GF_TEST_HIDDEN_SECRET"};
        tc.own_files = {home / "catalog.db", home / "config.env", home / ".env"};
        tc.helper_grace = 300ms;
        // `tc` is moved from here, so every setting has to be made above this line.
        state.train = std::make_shared<TrainState>(std::move(tc));
        state.info = std::make_shared<AppInfo>();
        state.shutdown = std::make_shared<async::LatchedNotifier>();

        http::ServeOptions serve_opts;
        serve_opts.keep_alive = opts.keep_alive;
        serve(state, serve_opts);
    }

    ~TrainServer() {
        // A step still running is ended first, so no child outlives the test.
        try {
            // Needs the runtime, so it comes before `stop()`. Exceptions are swallowed because one
            // leaving a destructor would end the whole test program.
            on_runtime(stop_and_wait(state.train));
        } catch (...) {
        }
        stop();
    }

    // A fake training script in the scripts folder.
    void script(const std::string& name, const std::string& python_source) {
        gf::test::write_file(scripts / name, python_source);
    }

    // Takes the snapshot on the server's runtime and hands it back to the test thread.
    TrainStatus status() { return on_runtime(status_snapshot(state.train)); }

    // Polls until no step runs; the timeout only guards against a hang.
    TrainStatus wait_idle(std::chrono::seconds limit = 30s) {
        auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto s = status();
            // Also true when no step has begun yet, so start the step before waiting. The check
            // precedes the time limit, so the state is looked at at least once.
            if (!s.running) return s;
            if (std::chrono::steady_clock::now() > until) throw std::runtime_error("training step did not end");
            std::this_thread::sleep_for(20ms);
        }
    }
    // Polls until `pred` holds for the ring's lines.
    std::vector<TrainLogLine> wait_lines(const std::function<bool(const std::vector<TrainLogLine>&)>& pred,
                                         std::chrono::seconds limit = 30s) {
        auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Each round passes the whole current copy to `pred`, not just the new lines.
            auto lines = state.train->log.copy();
            if (pred(lines)) return lines;
            if (std::chrono::steady_clock::now() > until) throw std::runtime_error("expected output did not come");
            std::this_thread::sleep_for(20ms);
        }
    }

private:
    // Static with its own shared pointer, so the coroutine does not depend on `this`.
    static asio::awaitable<void> stop_and_wait(std::shared_ptr<TrainState> train);

public:
    // Declared first: its path is ready for the constructor body, and it is destroyed after
    // `state`.
    gf::test::TempDir dir{"gf-train"};
    std::filesystem::path home;
    std::filesystem::path scripts;
    AppState state;

};

using gf::test::SseClient;
using gf::test::SseMessage;

inline asio::awaitable<void> TrainServer::stop_and_wait(std::shared_ptr<TrainState> train) {
    ShutdownWait wait;
    wait.checks = 200;
    co_await shutdown_training(std::move(train), wait);
}

// Every event received so far, without waiting.
inline std::vector<TrainEvent> drain(async::Broadcast<TrainEvent>::Receiver& rx) {
    std::vector<TrainEvent> out;
    // An item that is not a TrainEvent ends the loop. It has already been taken from the receiver
    // and is dropped, while events behind it stay for the next call.
    while (auto got = rx.try_receive()) {
        if (auto* ev = std::get_if<TrainEvent>(&*got)) out.push_back(*ev);
        else break;
    }
    return out;
}

}  // namespace gf::train::test
