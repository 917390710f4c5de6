#pragma once
// The whole router served on a loopback port with a temp app folder holding
// the settings files, plus a direct way in that sets any peer address (the
// socket of a test can only ever come from loopback).
#include "handlers/app_state.hpp"
#include "core/platform.hpp"
#include "handlers/routes.hpp"
#include "http/router.hpp"
#include "../served_app.hpp"
#include "http/server.hpp"
#include "support/http_client_test.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

#include <sys/stat.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace gf::system_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SystemServer : public gf::test::ServedApp {
public:
    SystemServer() {
        home = dir.path() / "home";
        fs::create_directories(home);
        state.cache_dir = home / "cache";
        state.datasets_dir = home / "datasets";
        fs::create_directories(state.cache_dir);
        fs::create_directories(state.datasets_dir);
        state.default_source = "kemono";
        auto info = std::make_shared<AppInfo>();
        info->home = home;
        info->config_path = home / "config.env";
        info->bind_addr = "127.0.0.1:3000";
        info->python = "/usr/bin/python3";
        info->python_from = "PY_WORKER setting";
        info->source_names = {"kemono"};
        state.info = info;
        state.shutdown = std::make_shared<async::LatchedNotifier>();

        // Every opening is recorded, one argument list per line.
        opened_log = dir.path() / "opened.txt";
        auto opener = dir.path() / "fake-open";
        gf::test::write_file(opener, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + opened_log.string() + "'\n");
        ::chmod(opener.c_str(), 0755);
        platform::set_desktop_opener(opener);
    }

    ~SystemServer() {
        stop();
        platform::set_desktop_opener("xdg-open");
    }

    // Starts serving; the router sees the state as it is now.
    void start() { serve(state); }

    gf::test::HttpReply request(std::string method, std::string target, std::string body = {},
                                std::vector<std::pair<std::string, std::string>> headers = {}) {
        gf::test::HttpRequestSpec spec;
        spec.method = std::move(method);
        spec.target = std::move(target);
        spec.body = std::move(body);
        spec.headers = std::move(headers);
        return ServedApp::request(std::move(spec));
    }
    // A JSON body, unlike the base's post_json (a form body read as JSON).
    gf::test::HttpReply post_json(std::string target, std::string body) {
        return request("POST", std::move(target), std::move(body), {{"Content-Type", "application/json"}});
    }

    // The request handled by the router as if it came from `peer`.
    http::Response handle_from(const std::string& peer, std::string method, std::string target, std::string body = {},
                               bool json = true) {
        if (!app_) app_ = handlers::build_router(state);
        http::Request req;
        req.method = std::move(method);
        http::set_target(req, std::move(target));
        req.headers.add("Host", "localhost:3000");
        if (json) req.headers.add("Content-Type", "application/json");
        req.peer = asio::ip::tcp::endpoint(asio::ip::make_address(peer), 40000);
        req.body = std::move(body);
        asio::io_context io;
        auto app = app_;
        return gf::test::run_async(io, handle_on(app, std::move(req)));
    }

    std::string opened() const { return fs::exists(opened_log) ? gf::test::read_file(opened_log) : std::string(); }

    // The recorder runs on its own: give it time to write before asserting
    // that nothing was opened.
    std::string opened_after_settling() {
        std::this_thread::sleep_for(200ms);
        return opened();
    }

    // Waits (with a generous guard) until the fake opener has recorded a line.
    std::string wait_opened() {
        for (int i = 0; i < 200; ++i) {
            auto text = opened();
            if (!text.empty() && text.back() == '\n') return text;
            std::this_thread::sleep_for(50ms);
        }
        return opened();
    }

private:
    static asio::awaitable<http::Response> handle_on(std::shared_ptr<const http::Application> app, http::Request req) {
        auto op = app->handle(req);
        co_return co_await std::move(op);
    }

public:
    gf::test::TempDir dir{"gf-system"};
    fs::path home;
    fs::path opened_log;
    AppState state;

private:
    std::shared_ptr<const http::Application> app_;
};

inline std::string body_of(const http::Response& r) {
    auto* s = std::get_if<std::string>(&r.body);
    return s ? *s : std::string();
}

inline std::string content_type(const http::Response& r) {
    auto* v = r.headers.find("content-type");
    return v ? *v : std::string();
}

}  // namespace gf::system_test
