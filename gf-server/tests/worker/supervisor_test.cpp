// Starting the worker: handshake, limits, failures and backoff, environment.
#include "worker_fixture.hpp"

// g++ 12 pairs the inlined frame allocation of these coroutine lambdas with
// the wrong deallocation in its warning; Asio allocates and frees the frames
// with its own matching pair.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "gf/async/race.hpp"

#include <boost/json.hpp>

#include <future>

namespace gf::worker::test {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// Answers every request at once with its id; the ready payload reports what
// the worker sees of its start.
constexpr const char* echo_body = R"PY(
import sys
payload = {"clip_id": "fake", "pid": os.getpid(), "pgid": os.getpgid(0), "cwd": os.getcwd(),
           "cmdline": open("/proc/self/cmdline").read().split("\0")[1:-1], "unbuffered": os.environ.get("PYTHONUNBUFFERED"),
           "encoding": os.environ.get("PYTHONIOENCODING"), "probe": os.environ.get("VUZAVIZ_PROBE"),
           "pixiv": os.environ.get("PIXIV_REFRESH_TOKEN"), "dotenv": os.environ.get("GF_TEST_DOTENV_KEY"),
           "kept": os.environ.get("GF_TEST_KEPT_KEY"), "extra": os.environ.get("GF_TEST_EXTRA")}
send({"id": "__ready__", "provenance": payload})
serve(lambda req: {"id": req["id"], "scores": {"aesthetic": 1}})
)PY";

// The variables are set in the test's own environment, where a child would inherit them, and the
// ready payload reports which ones got through. They are unset at the end because the environment
// belongs to the whole process and workers of later tests would see them too.
TEST_F(WorkerTest, FirstClassifyStartsTheWorkerWithItsCommandLineAndEnvironment) {
    ::setenv("PIXIV_REFRESH_TOKEN", "secret-token", 1);
    ::setenv("GF_TEST_DOTENV_KEY", "from-dotenv", 1);
    ::setenv("GF_TEST_KEPT_KEY", "kept", 1);
    ::setenv("VUZAVIZ_PROBE", "from-setting.json", 1);
    // The key listed here is withheld from the child although it is set in the environment, while
    // GF_TEST_KEPT_KEY, which is not listed, passes through. The last argument is added on top.
    auto w = make_worker(script("echo.py", echo_body), fast_limits(), {"GF_TEST_DOTENV_KEY"},
                         {{"GF_TEST_EXTRA", "added"}});
    run([](PyWorker& w, const std::filesystem::path& home) -> asio::awaitable<void> {
        // These queries must not start the worker: there is no payload and no stderr yet, and the
        // first classify below still gets generation 1.
        EXPECT_TRUE(co_await w.is_available());
        EXPECT_EQ(co_await w.score_state(), ScoreState::scored);
        EXPECT_FALSE(co_await w.ready_info());
        EXPECT_FALSE(w.last_error());
        EXPECT_TRUE(w.stderr_tail().empty());

        auto first = co_await w.classify("kemono:1", "/x.png");
        EXPECT_TRUE(first);
        if (!first) co_return;
        EXPECT_EQ(first->output.id, "kemono:1");
        EXPECT_EQ(first->output.scores.aesthetic, 1.0f);
        EXPECT_EQ(first->generation, 1u);
        // The payload names only clip_id, so the version begins with it and the other two parts
        // read none and -1.000.
        EXPECT_EQ(first->model_version, "fake|none|-1.000");
        EXPECT_EQ((co_await w.status()).state, WorkerState::Up);

        auto payload = co_await w.ready_info();
        EXPECT_TRUE(payload);
        if (!payload) co_return;
        const auto& p = payload->as_object();
        EXPECT_EQ(p.at("pid"), p.at("pgid"));  // its own process group
        // The child reports its folder with symbolic links resolved, so the expected path has to
        // be made canonical before the two are compared.
        EXPECT_EQ(p.at("cwd").as_string(), std::filesystem::canonical(home).string());
        // The kernel ends each argument with a NUL, so the script's split yields the interpreter
        // first and an empty piece last. Its slice [1:-1] drops both and leaves the -u flag and
        // the script path.
        EXPECT_EQ(p.at("cmdline"), json::parse(R"(["-u", ")" + (home / "echo.py").string() + "\"]"));
        EXPECT_EQ(p.at("unbuffered"), json::value("1"));
        EXPECT_EQ(p.at("encoding"), json::value("utf-8"));
        EXPECT_EQ(p.at("probe"), json::value("from-setting.json"));  // inherited unchanged
        // An unset variable is None in Python and arrives as JSON null. This one is withheld
        // without being named in the dotenv keys.
        EXPECT_TRUE(p.at("pixiv").is_null());
        EXPECT_TRUE(p.at("dotenv").is_null());
        EXPECT_EQ(p.at("kept"), json::value("kept"));
        EXPECT_EQ(p.at("extra"), json::value("added"));

        // A chosen model replaces the inherited setting, resolved against the app folder.
        co_await w.set_probe_override("models/x.json");
        // Choosing a model discards the stored payload. Otherwise the warm_up below would return
        // the old one without a new start, and the old process would keep its former setting.
        EXPECT_FALSE(co_await w.ready_info());
        auto again = co_await w.warm_up();
        EXPECT_TRUE(again);
        if (again) { EXPECT_EQ(again->as_object().at("probe").as_string(), (home / "models/x.json").string()); }
        // The getter gives back the path as it was chosen, relative, while the child received it
        // joined to the home folder.
        EXPECT_EQ(co_await w.probe_override(), "models/x.json");
        co_await w.shutdown_worker();
    }(*w, dir.path()));
    EXPECT_TRUE(logs.contains("worker will load this detection model probe=models/x.json"));
    EXPECT_TRUE(logs.contains("spawning Python worker python=/usr/bin/python3 script=" + (dir / "echo.py").string()));
    ::unsetenv("PIXIV_REFRESH_TOKEN");
    ::unsetenv("GF_TEST_DOTENV_KEY");
    ::unsetenv("GF_TEST_KEPT_KEY");
    ::unsetenv("VUZAVIZ_PROBE");
}

TEST_F(WorkerTest, ReadyEndsTheWaitAtOnceNotAtThePeriod) {
    auto limits = fast_limits();
    // The script is ready after about half a second. A wait that looked only once per period would
    // return after 20 s at the earliest and fail the 15 s bound, which still leaves a slow machine
    // time to start Python.
    limits.ready_period = 20s;
    auto w = make_worker(script("slow.py", R"PY(
time.sleep(0.5)
send({"id": "__ready__", "provenance": {"clip_id": "slow"}})
serve(lambda req: {"id": req["id"]})
)PY"),
                         limits);
    auto started = Clock::now();
    auto payload = run(w->warm_up());
    auto took = Clock::now() - started;
    ASSERT_TRUE(payload);
    EXPECT_LT(took, 15s);  // far below the period: the signal ended the wait
    run(w->shutdown_worker());
}

// Each case makes one of the two limits the shorter in effect and tells from the error text which
// one ended the start. The script never sends a ready line in either case.
TEST_F(WorkerTest, ReadyWaitLimits) {
    struct Case {
        const char* name;
        const char* body;
        // The silent script hits 600 ms long before 30 s. The chatty one prints every 100 ms,
        // which keeps restarting the silence count, so it runs until the total of 1500 ms and
        // reports a silence of 0s.
        std::chrono::milliseconds silence, total;
        const char* message_start;
    };
    const Case cases[] = {
        // Silent on stderr: the silence limit ends the start.
        {"silent", "time.sleep(60)\n", 600ms, 30s, "worker did not signal ready (silent for "},
        // Chatty on stderr: only the total limit applies.
        {"chatty", "while True:\n    print('loading', file=sys.stderr, flush=True)\n    time.sleep(0.1)\n", 600ms, 1500ms,
         "worker did not signal ready (silent for 0s, "},
    };
    for (const auto& c : cases) {
        auto limits = fast_limits();
        limits.ready_silence = c.silence;
        limits.ready_total = c.total;
        // A new worker for each case starts with no failures, so the count below is 1 both times.
        auto w = make_worker(script(std::string(c.name) + ".py", c.body), limits);
        auto payload = run(w->warm_up());
        EXPECT_FALSE(payload) << c.name;
        auto err = w->last_error();
        ASSERT_TRUE(err) << c.name;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The seconds that follow depend on timing and are not compared.
        EXPECT_EQ(err->rfind(c.message_start, 0), 0u) << *err;
        EXPECT_NE(err->find("s total) — on a cold HuggingFace cache"), std::string::npos) << *err;
        auto st = run(w->status());
        EXPECT_EQ(st.state, WorkerState::Down);
        EXPECT_EQ(st.failures, 1u);
    }
    EXPECT_TRUE(logs.contains("worker warm-up failed — scores will be recomputed error=worker did not signal ready"));
}

// One worker goes through all the cases, and their order matters: the first needs an empty tail to
// produce a message without a quote, and the third quotes what the second left behind.
TEST_F(WorkerTest, DeathBeforeReadyQuotesTheNewestStderrLine) {
    struct Case {
        const char* body;
        std::string expected;
    };
    const Case cases[] = {
        {"sys.exit(1)\n", "worker exited before signaling ready"},
        {"print('first', file=sys.stderr)\nprint('ImportError: no torch  ', file=sys.stderr)\nsys.exit(1)\n",
         "worker exited before signaling ready — last message: ImportError: no torch"},
        // The tail outlives a worker: a silent death quotes the earlier one.
        {"sys.exit(2)\n", "worker exited before signaling ready — last message: ImportError: no torch"},
    };
    // The script does not exist yet. The path stays the same while the loop rewrites the file, so
    // each start runs a different body.
    auto w = make_worker(dir / "dies.py");
    for (const auto& c : cases) {
        gf::test::write_file(dir / "dies.py", std::string(fake_prelude) + c.body);
        // The restart clears the failure of the round before. Without it the next warm-up would
        // fall within the backoff and be refused, and last_error would not describe the new
        // script.
        run(w->restart());
        EXPECT_FALSE(run(w->warm_up()));
        EXPECT_EQ(w->last_error(), c.expected);
    }
    EXPECT_TRUE(logs.contains("Python worker exited before signaling __ready__."));
    // Only the second script wrote to stderr, and its lines survive the later restart. The blanks
    // after the ImportError text are trimmed.
    EXPECT_EQ(w->stderr_tail(), (std::vector<std::string>{"first", "ImportError: no torch"}));
}

// A start given up on (a run stopped during the warm-up, or no ready line in
// time) kills the worker: that is no crash of the worker, and the advice
// about missing dependencies would send the user the wrong way.
TEST_F(WorkerTest, AStartGivenUpOnLogsNoDeathBeforeReady) {
    // Long enough for an interpreter on a loaded machine to start and write
    // its pid before it is given up on.
    auto limits = fast_limits();
    limits.ready_total = 2500ms;
    // Output every 50 ms keeps the silence limit out of play, so a start ends only when the caller
    // leaves or the total limit passes. The pid file lands in the test folder, which is the
    // child's working folder.
    auto w = make_worker(script("loads.py", R"PY(
open(os.path.join(os.getcwd(), "loading.pid"), "w").write(str(os.getpid()))
while True:
    print("loading weights", file=sys.stderr, flush=True)
    time.sleep(0.05)
)PY"),
                         limits);
    // The script creates the file before it writes the pid, so a poll can read it empty. Returning
    // -1 then keeps std::stoi from throwing and means that no pid is known yet.
    auto pid_of = [&] {
        auto text = gf::test::read_file(dir / "loading.pid");
        return text.empty() ? -1 : std::stoi(text);
    };
    // Abandoned: the warm-up's caller leaves.
    run([](std::shared_ptr<PyWorker> w) -> asio::awaitable<void> {
        // The caller's 1500 ms run out before the 2500 ms total limit, so this start ends by being
        // abandoned and not by its own limit.
        auto left = co_await async::with_timeout(w->warm_up(), 1500ms);
        EXPECT_FALSE(left);
    }(w));
    // The pid must be checked first: with -1 there is no such entry in /proc, process_alive
    // returns false, and a worker that has not started yet would pass for a killed one.
    ASSERT_TRUE(run(eventually([&] { return pid_of() > 0 && !process_alive(pid_of()); })));
    // With the old file in place the second wait would read the pid of the first worker, find it
    // dead and succeed at once.
    std::filesystem::remove(dir / "loading.pid");
    // Given up: the ready wait's own limit.
    run(w->restart());
    EXPECT_FALSE(run(w->warm_up()));
    ASSERT_TRUE(run(eventually([&] { return pid_of() > 0 && !process_alive(pid_of()); })));
    run(pause(300ms));  // the readers see the end of the killed worker's output
    // This line proves that the second start ended at the ready limit, so the absence checked next
    // covers that path as well as the abandoned one.
    EXPECT_TRUE(logs.contains("worker did not signal ready"));
    EXPECT_FALSE(logs.contains("exited before signaling __ready__"));
}

TEST_F(WorkerTest, FailedStartsBackOffAndStopAfterThree) {
    auto limits = fast_limits();
    // The pauses below step just over 2 × 700 = 1400, 4 × 700 = 2800 and 8 × 700 = 5600 ms.
    // Changing the base means changing them too.
    limits.backoff_base = 700ms;
    auto missing = dir / "missing.py";
    auto w = make_worker(missing, limits);
    run([](PyWorker& w, std::filesystem::path missing) -> asio::awaitable<void> {
        // A coroutine lambda reads its captures from the lambda object, so that object has to live
        // until the call is awaited to its end. As a local of the enclosing coroutine it does.
        auto failures = [&]() -> asio::awaitable<std::uint32_t> { co_return (co_await w.status()).failures; };

        EXPECT_FALSE(co_await w.classify("a", "/x"));
        EXPECT_EQ(w.last_error(), "worker script not found: " + missing.string());
        EXPECT_EQ(co_await failures(), 1u);
        EXPECT_EQ(co_await w.score_state(), ScoreState::worker_down);
        EXPECT_FALSE(co_await w.is_available());
        // Within the backoff: refused without a new attempt.
        EXPECT_FALSE(co_await w.classify("b", "/x"));
        // An unchanged count is the sign that the request was refused: a real attempt would have
        // failed again and raised it to 2.
        EXPECT_EQ(co_await failures(), 1u);

        co_await pause(1500ms);  // past 2 × base
        EXPECT_FALSE(co_await w.classify("c", "/x"));
        EXPECT_EQ(co_await failures(), 2u);
        co_await pause(2900ms);  // past 4 × base
        EXPECT_FALSE(co_await w.classify("d", "/x"));
        EXPECT_EQ(co_await failures(), 3u);
        co_await pause(5700ms);  // past any backoff: three failures stop the retries
        EXPECT_FALSE(co_await w.warm_up());
        EXPECT_EQ(co_await failures(), 3u);

        // A restart clears both the error and the count, so the next classify tries at once and
        // its failure is counted as the first.
        co_await w.restart();
        EXPECT_EQ((co_await w.status()).state, WorkerState::Idle);
        EXPECT_FALSE(w.last_error());
        EXPECT_FALSE(co_await w.classify("e", "/x"));
        EXPECT_EQ(co_await failures(), 1u);
    }(*w, missing));
    // Requests a, c, d and e each made an attempt. Request b and the warm-up after the third
    // failure were refused before this line is logged.
    EXPECT_EQ(logs.count("spawning Python worker"), 4u);
    EXPECT_EQ(logs.count("Python worker unavailable — will retry with backoff error=worker script not found: "), 4u);
    // The message belongs to the third failure itself, so the refused warm-up afterwards does not
    // repeat it.
    EXPECT_EQ(logs.count("Python worker failed to start 3 times — staying in no-score mode until you fix it and hit restart"), 1u);
    EXPECT_TRUE(logs.contains("worker warm-up failed — scores will be recomputed error=worker down (backoff)"));
    EXPECT_TRUE(logs.contains("worker restart requested"));
}

TEST_F(WorkerTest, StartErrorsOfTheInterpreterAndTheScript) {
    auto folder = dir / "a-folder.py";
    std::filesystem::create_directory(folder);
    // The path exists but is a folder, and existence alone is not enough: it gets the same error
    // as a missing script.
    auto w = make_worker(folder);
    EXPECT_FALSE(run(w->warm_up()));
    EXPECT_EQ(w->last_error(), "worker script not found: " + folder.string());

    // The configuration is built by hand because make_worker always uses the fixture's own
    // interpreter.
    PyWorkerConfig c;
    c.python = "bin/no-such-python";
    c.script = script("fine.py", "send({'id': '__ready__'})\nserve(lambda r: r)\n");
    c.home = dir.path();
    c.limits = fast_limits();
    auto missing_python = std::make_shared<PyWorker>(c);
    // A relative interpreter path that contains a folder is resolved against home and not against
    // the test's working folder.
    EXPECT_EQ(missing_python->resolved_python(), dir / "bin/no-such-python");
    EXPECT_FALSE(run(missing_python->warm_up()));
    auto err = missing_python->last_error();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->rfind("could not start `" + (dir / "bin/no-such-python").string() + "`: ", 0), 0u) << *err;
}

// The marker file outlives the first process, so the same script exits on its first run and serves
// on later ones. The number rises with every spawn, including the failed one, and a restart does
// not set it back.
TEST_F(WorkerTest, GenerationsCountSpawnedProcesses) {
    // The first spawn dies before its ready line; later ones serve.
    auto w = make_worker(script("once.py", R"PY(
marker = os.path.join(os.getcwd(), "started-once")
if not os.path.exists(marker):
    open(marker, "w").close()
    sys.exit(1)
send({"id": "__ready__", "provenance": {"clip_id": "gen"}})
serve(lambda req: {"id": req["id"]})
)PY"));
    run([](PyWorker& w) -> asio::awaitable<void> {
        EXPECT_FALSE(co_await w.classify("a", "/x"));  // generation 1 died
        // This clears the failed start, so the next request need not wait out the backoff. The
        // later restart replaces a worker that is still healthy.
        co_await w.restart();
        auto second = co_await w.classify("b", "/x");
        EXPECT_TRUE(second);
        if (second) { EXPECT_EQ(second->generation, 2u); }
        co_await w.restart();
        auto third = co_await w.classify("c", "/x");
        EXPECT_TRUE(third);
        if (third) { EXPECT_EQ(third->generation, 3u); }
        co_await w.shutdown_worker();
    }(*w));
}

TEST_F(WorkerTest, ConcurrentFirstRequestsShareOneStart) {
    auto w = make_worker(script("echo.py", echo_body));
    run([](std::shared_ptr<PyWorker> w) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // The futures are polled with a zero wait until they are ready. A blocking get() here
        // would hold the strand on which the classify calls themselves run, and they could not
        // finish.
        std::vector<std::future<std::expected<ClassifyReply, std::string>>> replies;
        for (int i = 0; i < 8; ++i)
            replies.push_back(asio::co_spawn(ex, w->classify("id" + std::to_string(i), "/x"), asio::use_future));
        co_await eventually([&] {
            return std::all_of(replies.begin(), replies.end(),
                               [](auto& f) { return f.wait_for(0s) == std::future_status::ready; });
        });
        for (auto& f : replies) {
            auto r = f.get();
            EXPECT_TRUE(r);
            // The same generation in each reply shows that the eight requests were served by one
            // process, which the single spawn line confirms.
            if (r) { EXPECT_EQ(r->generation, 1u); }
        }
        co_await w->shutdown_worker();
    }(w));
    EXPECT_EQ(logs.count("spawning Python worker"), 1u);
}

TEST_F(WorkerTest, WarmUpReturnsTheStoredPayloadWithoutStarting) {
    auto w = make_worker(script("echo.py", echo_body));
    run([](PyWorker& w) -> asio::awaitable<void> {
        auto first = co_await w.warm_up();
        EXPECT_TRUE(first);
        // Stopping ends the process but keeps the payload, unlike choosing another model, which
        // discards it.
        co_await w.stop_worker();
        auto second = co_await w.warm_up();  // payload kept: no new start
        EXPECT_EQ(first, second);
        co_await w.shutdown_worker();
    }(*w));
    EXPECT_EQ(logs.count("spawning Python worker"), 1u);
    EXPECT_FALSE(logs.contains("Python worker exited"));  // stop_worker left nothing for shutdown
}

TEST_F(WorkerTest, ScoreStateFollowsThePayload) {
    struct Case {
        // This is Python source pasted into the script, hence False and None, which arrive as JSON
        // false and null.
        const char* provenance;
        ScoreState state;
    };
    // Only the JSON boolean false turns scoring off. The string, the number 0, null and payloads
    // that are not objects leave it on.
    const Case cases[] = {
        {R"({"scores": False})", ScoreState::scoring_off}, {R"({"scores": "false"})", ScoreState::scored},
        {R"({"scores": 0})", ScoreState::scored},          {R"({"scores": None})", ScoreState::scored},
        {R"([1, 2])", ScoreState::scored},                 {R"("text")", ScoreState::scored},
    };
    for (const auto& c : cases) {
        auto w = make_worker(script("p.py", std::string("send({'id': '__ready__', 'provenance': ") + c.provenance +
                                                "})\nserve(lambda r: r)\n"));
        run(w->warm_up());
        EXPECT_EQ(run(w->score_state()), c.state) << c.provenance;
        run(w->shutdown_worker());
    }
}

TEST_F(WorkerTest, ReadyLinesWithoutPayloadKeepTheStoredOne) {
    auto w = make_worker(script("r.py", R"PY(
send({"id": "__ready__"})
send({"id": "__ready__", "provenance": None})
serve(lambda req: {"id": req["id"]})
)PY"));
    run([](PyWorker& w) -> asio::awaitable<void> {
        // The start succeeds, as the classify below shows; the result is empty only because
        // neither ready line brought a payload.
        EXPECT_FALSE(co_await w.warm_up());
        auto r = co_await w.classify("a", "/x");
        EXPECT_TRUE(r);
        // Without a payload there is no clip_id to build a version from, so a fixed word takes its
        // place.
        if (r) { EXPECT_EQ(r->model_version, "unknown"); }
        co_await w.shutdown_worker();
    }(*w));
}

TEST_F(WorkerTest, WorkerCheckIsCachedUntilRestart) {
    auto w = make_worker(script("echo.py", echo_body));
    auto check = run(w->worker_check());
    EXPECT_EQ(check, (WorkerCheck{"/usr/bin/python3", (dir / "echo.py").string(), true, true}));
    // With the script gone a fresh check would fail, so a script_ok that is still true can come
    // only from the cache. The restart then drops it.
    std::filesystem::remove(dir / "echo.py");
    EXPECT_TRUE(run(w->worker_check()).script_ok);  // cached
    run(w->restart());
    EXPECT_FALSE(run(w->worker_check()).script_ok);

    EXPECT_FALSE(python_version_check("/nonexistent/python", dir / "x.py", dir.path()).python_ok);
    // This program starts but exits with a failure code, so being able to run is not enough. The
    // path above covers an interpreter that cannot be started.
    EXPECT_FALSE(python_version_check("false", dir / "x.py", dir.path()).python_ok);
}

TEST_F(WorkerTest, AnInterpreterThatNeverAnswersFailsTheCheck) {
    auto hang = dir / "hang.sh";
    // With exec the shell becomes the sleep itself, so there is one process to end and no child
    // left running behind it.
    gf::test::write_file(hang, "#!/bin/sh\nexec sleep 600\n");
    std::filesystem::permissions(hang, std::filesystem::perms::owner_all);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(python_version_check(hang, dir / "x.py", dir.path(), std::chrono::milliseconds(300)).python_ok);
    // Generous: only a check that waited for the child's own end would take this long.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(120));
}

}  // namespace
}  // namespace gf::worker::test
