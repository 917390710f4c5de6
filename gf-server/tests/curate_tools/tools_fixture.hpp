#pragma once
// Shared set-up of the curate tool tests: the in-process server, runs filled
// by hand, fake worker scripts and the process-wide app folder.
#include "../handlers/job_fixture.hpp"
#include "curator/worker/py_worker.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace gf::handlers::test {

// The app folder every test of this program shares (config::home()); fixed
// once per process, emptied of everything but the settings files on request.
const std::filesystem::path& app_home();
void clear_app_home();

inline asio::awaitable<void> put_job_item(std::shared_ptr<curator::CuratorJob> job, curator::JobItem item) {
    auto op = job->items.write();
    auto items = co_await std::move(op);
    std::string id = item.item.id;
    (*items)[id] = std::move(item);
}

inline asio::awaitable<curator::DecisionSettings> read_settings(std::shared_ptr<curator::CuratorJob> job) {
    auto op = job->settings.read();
    auto s = co_await std::move(op);
    co_return *s;
}

inline curator::JobItem classified_item(std::string id, std::optional<float> score, bool kept = true) {
    curator::JobItem it;
    it.item.id = std::move(id);
    it.stage = curator::ItemStage::classified;
    it.scores.vuzaviz_score = score;
    if (!kept) it.flags = std::vector<std::string>{"vuzaviz<0.70"};
    return it;
}

inline constexpr const char* python3 = "/usr/bin/python3";

// A fake scoring worker: the ready line carries `provenance_py` (a Python
// expression), then it answers nothing. It writes `stderr_line` first when set.
inline std::filesystem::path ready_worker_script(const std::filesystem::path& dir, const std::string& provenance_py,
                                                 const std::string& stderr_line = "") {
    auto p = dir / "fake_worker.py";
    std::string body = "import json, os, sys\n";
    if (!stderr_line.empty()) body += "sys.stderr.write(" + std::string("'") + stderr_line + "\\n'); sys.stderr.flush()\n";
    body += "sys.stdout.write(json.dumps({'id': '__ready__', 'provenance': " + provenance_py + "}) + '\\n')\n";
    body += "sys.stdout.flush()\nfor line in sys.stdin:\n    pass\n";
    gf::test::write_file(p, body);
    return p;
}

inline worker::WorkerLimits quick_limits() {
    worker::WorkerLimits l;
    l.ready_period = std::chrono::milliseconds(100);
    // Guards only: a loaded machine may take seconds to start Python.
    l.ready_silence = std::chrono::seconds(60);
    l.ready_total = std::chrono::seconds(120);
    l.backoff_base = std::chrono::milliseconds(200);
    l.exit_grace = std::chrono::seconds(1);
    l.classify_timeout = std::chrono::seconds(60);
    return l;
}

inline std::shared_ptr<worker::PyWorker> make_test_worker(std::string python, std::filesystem::path script,
                                                          std::filesystem::path home) {
    worker::PyWorkerConfig c;
    c.python = std::move(python);
    c.script = std::move(script);
    c.home = std::move(home);
    c.limits = quick_limits();
    return std::make_shared<worker::PyWorker>(std::move(c));
}

inline ServerOptions with_worker(std::shared_ptr<worker::PyWorker> w) {
    ServerOptions o;
    o.worker = std::move(w);
    return o;
}

inline void make_executable(const std::filesystem::path& p, const std::string& text) {
    gf::test::write_file(p, text);
    ::chmod(p.c_str(), 0755);
}

}  // namespace gf::handlers::test
