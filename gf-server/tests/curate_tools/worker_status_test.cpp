/*
 * Tests what GET /curate/worker reports about the scoring worker and what a restart resets. In the
 * replies `ready` speaks of the interpreter and script, `available` of the worker, and `scoring`
 * of whether scores can be expected, so the three can disagree. The interpreter check runs a
 * program, so its result is kept until a restart, and requests from other sites are turned away
 * before it. Tests that need a worker that has really started, or failed to, call warm_up first.
 */
#include "tools_fixture.hpp"

namespace gf::handlers::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

std::string quoted(const fs::path& p) { return json::serialize(json::string(p.string())); }

TEST(WorkerStatus, FreshWorkerWithUsableInterpreterAndScript) {
    gf::test::TempDir dir("gf-worker-status");
    auto script = ready_worker_script(dir.path(), "{'clip_id': 'fake'}");
    CurateServer server(with_worker(make_test_worker(python3, script, dir.path())));
    auto r = server.get("/curate/worker");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("content-type"), "application/json");
    // provenance is null although the script would report a clip_id: the status request checks the
    // setup but does not wait for a started worker.
    EXPECT_EQ(r.body, R"({"available":true,"hint":null,"last_error":null,"provenance":null,"python":"/usr/bin/python3",)"
                      R"("python_ok":true,"ready":true,"recent_log":[],"scoring":"expected","script":)" +
                          quoted(script) + R"(,"script_ok":true,"setting":null})");
}

TEST(WorkerStatus, InterpreterAndScriptProblems) {
    gf::test::TempDir dir("gf-worker-status");
    auto script = ready_worker_script(dir.path(), "None");
    // Exists and is executable but exits with 1, so the check has to run the interpreter, not just
    // find it.
    make_executable(dir / "bin" / "fails", "#!/bin/sh\nexit 1\n");
    fs::create_directories(dir / "folder.py");
    struct Case {
        std::string python;
        fs::path script;
        std::string shown_python;
        bool python_ok;
        bool script_ok;
    };
    // Each case breaks one side, the interpreter or the script, so the setting to be named follows
    // from script_ok alone.
    const Case cases[] = {
        {"/nonexistent/python3", script, "/nonexistent/python3", false, true},
        {(dir / "bin" / "fails").string(), script, (dir / "bin" / "fails").string(), false, true},
        // A relative setting with a folder part is taken against the app folder.
        {"bin/fails", script, (dir / "bin" / "fails").string(), false, true},
        {python3, dir / "folder.py", python3, true, false},
        {python3, "missing.py", python3, true, false},
    };
    for (const auto& c : cases) {
        CurateServer server(with_worker(make_test_worker(c.python, c.script, dir.path())));
        auto v = server.get_json("/curate/worker").as_object();
        EXPECT_EQ(v.at("python").as_string(), c.shown_python) << c.python;
        EXPECT_EQ(v.at("python_ok"), c.python_ok) << c.python;
        EXPECT_EQ(v.at("script_ok"), c.script_ok) << c.script;
        EXPECT_EQ(v.at("ready"), c.python_ok && c.script_ok) << c.python;
        // A worker that cannot start is down before any run tries it, and the
        // reply names the setting to fix.
        EXPECT_EQ(v.at("available"), false) << c.python;
        EXPECT_EQ(v.at("scoring"), "unavailable") << c.python;
        EXPECT_EQ(v.at("setting"), c.script_ok ? "PY_WORKER" : "PY_WORKER_SCRIPT") << c.python;
        // The blank after PY_WORKER matters: without it the prefix would also match a hint about
        // PY_WORKER_SCRIPT.
        EXPECT_TRUE(v.at("hint").as_string().starts_with(c.script_ok ? "Set PY_WORKER " : "Set PY_WORKER_SCRIPT "))
            << v.at("hint");
        const fs::path full_script = c.script.is_absolute() ? c.script : dir.path() / c.script;
        EXPECT_EQ(v.at("script").as_string(), full_script.string());
    }
}

// A ready worker behind an interpreter that notes each time it is run: every
// check of the interpreter is one run.
struct CountingInterpreter {
    // Members are initialised in this order, and options() uses dir and counter to build the
    // server, so server must stay last.
    gf::test::TempDir dir{"gf-worker-status"};
    const fs::path counter = dir / "runs";
    CurateServer server{options()};

    // `echo run` adds four bytes, the word and a newline, so 8 bytes mean two runs; no file yet
    // means none.
    std::size_t runs() const { return fs::exists(counter) ? gf::test::read_file(counter).size() / 4 : 0; }

private:
    ServerOptions options() {
        auto script = ready_worker_script(dir.path(), "None");
        // Exits with 0 to pass as a usable interpreter, and appends so that earlier runs stay
        // counted.
        make_executable(dir / "counting-python", "#!/bin/sh\necho run >> '" + counter.string() + "'\nexit 0\n");
        return with_worker(make_test_worker((dir / "counting-python").string(), script, dir.path()));
    }
};

TEST(WorkerStatus, CheckIsCachedUntilARestart) {
    CountingInterpreter counting;
    auto& server = counting.server;

    EXPECT_EQ(server.get_json("/curate/worker").at("python_ok"), true);
    EXPECT_EQ(server.get_json("/curate/worker").at("python_ok"), true);
    EXPECT_EQ(counting.runs(), 1u);

    auto restart = server.post("/curate/worker/restart", "");
    EXPECT_EQ(restart.status, 200u);
    EXPECT_EQ(restart.body, R"({"ok":true})");
    EXPECT_EQ(server.get_json("/curate/worker").at("python_ok"), true);
    // The first two requests shared one run; the restart dropped that result and led to one more.
    EXPECT_EQ(counting.runs(), 2u);
}

TEST(WorkerStatus, RequestsFromOtherSitesStartNoCheck) {
    CountingInterpreter counting;
    auto& server = counting.server;
    const std::string host = "localhost:" + std::to_string(server.port());
    // Even same-site is refused, since another port or subdomain of the same site is still a
    // different origin. Browsers send the Origin `null` for pages without a usable origin, such as
    // sandboxed frames.
    const std::vector<std::vector<std::pair<std::string, std::string>>> foreign = {
        {{"Sec-Fetch-Site", "cross-site"}},
        {{"Sec-Fetch-Site", "same-site"}},
        {{"Origin", "http://evil.example"}},
        {{"Origin", "null"}},
    };
    for (const auto& headers : foreign) {
        auto r = server.get("/curate/worker", headers);
        EXPECT_EQ(r.status, 403u) << headers[0].second;
        EXPECT_EQ(r.body, "Cross-site request refused");
    }
    EXPECT_EQ(counting.runs(), 0u);
    // The origin has to carry the server's real port to match. This request raises the count,
    // which shows that the zero above does not come from a counter that never moves.
    auto own = server.get("/curate/worker", {{"Origin", "http://" + host}, {"Sec-Fetch-Site", "same-origin"}});
    EXPECT_EQ(own.status, 200u);
    EXPECT_EQ(counting.runs(), 1u);
}

TEST(WorkerStatus, DownWorkerReportsItsErrorAndRecoversOnRestart) {
    gf::test::TempDir dir("gf-worker-status");
    gf::test::write_file(dir / "dies.py", "import sys\nsys.stderr.write('model file is broken\\n')\nsys.exit(2)\n");
    CurateServer server(with_worker(make_test_worker(python3, dir / "dies.py", dir.path())));
    const auto& worker = server.state.curator->worker;
    ASSERT_FALSE(server.on_runtime(worker->warm_up()));

    // The error output is read by its own task: wait for the line to arrive.
    json::object v;
    // Bounded at 20 seconds; v keeps the last reply, so the checks below still run and fail if the
    // line never arrives.
    auto until = std::chrono::steady_clock::now() + 20s;
    do {
        v = server.get_json("/curate/worker").as_object();
        if (!v.at("recent_log").as_array().empty()) break;
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < until);
    EXPECT_EQ(v.at("available"), false);
    EXPECT_EQ(v.at("scoring"), "unavailable");
    EXPECT_EQ(v.at("ready"), true);  // the interpreter and script are fine; the worker is not
    ASSERT_TRUE(v.at("last_error").is_string());
    const auto& log = v.at("recent_log").as_array();
    ASSERT_FALSE(log.empty());
    EXPECT_NE(std::string(log.back().as_string()).find("model file is broken"), std::string::npos);

    // The script is still broken. The restart clears the recorded failure, so the worker counts as
    // available again without a successful start.
    EXPECT_EQ(server.post("/curate/worker/restart", "").body, R"({"ok":true})");
    // Kept apart from v, because `log` refers into v.
    auto after = server.get_json("/curate/worker").as_object();
    EXPECT_EQ(after.at("available"), true);
    EXPECT_EQ(after.at("scoring"), "expected");
    EXPECT_TRUE(after.at("last_error").is_null());
}

TEST(WorkerStatus, ReadyPayloadIsPassedThroughAndCanTurnScoringOff) {
    gf::test::TempDir dir("gf-worker-status");
    auto script = ready_worker_script(dir.path(), "{'scores': False, 'clip_id': 'ViT', 'blend': {'probe': 0.5}}");
    CurateServer server(with_worker(make_test_worker(python3, script, dir.path())));
    // The payload arrives with the ready line, so the worker must have started before the request;
    // a fresh one would report scoring as `expected`.
    ASSERT_TRUE(server.on_runtime(server.state.curator->worker->warm_up()));

    auto r = server.get("/curate/worker");
    auto v = json::parse(r.body).as_object();
    // `scores` false in the payload turns scoring off while the worker itself stays available.
    EXPECT_EQ(v.at("scoring"), "none");
    EXPECT_EQ(v.at("available"), true);
    // Passed-through JSON is written with sorted keys too.
    EXPECT_NE(r.body.find(R"("provenance":{"blend":{"probe":0.5},"clip_id":"ViT","scores":false})"), std::string::npos)
        << r.body;
    EXPECT_EQ(server.post("/curate/worker/restart", "").body, R"({"ok":true})");
    // The payload outlives the restart.
    EXPECT_EQ(server.get_json("/curate/worker").at("scoring"), "none");
}

}  // namespace
}  // namespace gf::handlers::test
