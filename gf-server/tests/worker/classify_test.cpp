// Classify requests against misbehaving workers, and the shutdown step.
#include "worker_fixture.hpp"

// g++ 12 pairs the inlined frame allocation of these coroutine lambdas with
// the wrong deallocation in its warning; Asio allocates and frees the frames
// with its own matching pair.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "gf/async/race.hpp"

#include <future>

namespace gf::worker::test {
namespace {

using Reply = std::expected<ClassifyReply, std::string>;

std::future<Reply> start(std::shared_ptr<PyWorker> w, const asio::any_io_executor& ex, std::string id) {
    return asio::co_spawn(ex, w->classify(std::move(id), "/x"), asio::use_future);
}

bool tail_has(const PyWorker& w, std::string_view line) {
    auto tail = w.stderr_tail();
    return std::find(tail.begin(), tail.end(), line) != tail.end();
}

bool ready(std::future<Reply>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

TEST_F(WorkerTest, ThreeConsecutiveTimeoutsKillTheWedgedWorker) {
    auto limits = fast_limits();
    limits.classify_timeout = 1500ms;
    limits.backoff_base = 2s;
    // The first process answers only "ok" requests; the next answers all.
    auto w = make_worker(script("wedge.py", R"PY(
marker = os.path.join(os.getcwd(), "wedged-once")
first = not os.path.exists(marker)
open(marker, "w").close()
send({"id": "__ready__", "provenance": {"pid": os.getpid()}})
serve(lambda req: {"id": req["id"]} if (not first or req["id"].startswith("ok")) else None)
)PY"),
                         limits);
    run([](PyWorker& w) -> asio::awaitable<void> {
        auto payload = co_await w.warm_up();
        int pid = payload ? static_cast<int>(payload->as_object().at("pid").as_int64()) : -1;
        EXPECT_FALSE(co_await w.classify("slow:1", "/x"));
        EXPECT_FALSE(co_await w.classify("slow:2", "/x"));
        EXPECT_EQ(w.classify_timeouts(), 2u);
        EXPECT_TRUE(co_await w.classify("ok:1", "/x"));  // a delivered output resets the count
        EXPECT_EQ(w.classify_timeouts(), 0u);
        EXPECT_FALSE(co_await w.classify("slow:3", "/x"));
        EXPECT_FALSE(co_await w.classify("slow:4", "/x"));
        EXPECT_EQ(w.classify_timeouts(), 2u);
        EXPECT_FALSE(co_await w.classify("slow:5", "/x"));
        EXPECT_EQ(w.classify_timeouts(), 0u);
        auto st = co_await w.status();
        EXPECT_EQ(st.state, WorkerState::Down);
        EXPECT_EQ(st.failures, 0u);
        EXPECT_TRUE(co_await eventually([&pid] { return !process_alive(pid); }));
        // Within the backoff a request is refused silently; after it a new worker serves.
        EXPECT_FALSE(co_await w.classify("slow:6", "/x"));
        co_await pause(2200ms);
        auto fresh = co_await w.classify("slow:7", "/x");
        EXPECT_TRUE(fresh);
        if (fresh) {
            EXPECT_EQ(fresh->generation, 2u);
        }
        co_await w.shutdown_worker();
    }(*w));
    EXPECT_EQ(logs.count("3 consecutive classify timeouts — killing wedged worker and restarting"), 1u);
    EXPECT_EQ(logs.count("classify timed out"), 5u);
    EXPECT_EQ(logs.count("spawning Python worker"), 2u);
}

// A request for an id the worker still owes: the same file shares the
// pending result, another file waits its turn only while someone still
// waits for the first, and a caller that left makes room.
TEST_F(WorkerTest, RequestsForAnIdAlreadyInFlight) {
    auto w = make_worker(script("owed.py", R"PY(
send({"id": "__ready__"})
lines = open(os.path.join(os.getcwd(), "lines.log"), "a")
def answer(req):
    lines.write(req["id"] + " " + req["path"] + "\n")
    lines.flush()
    threading.Timer(0.6, lambda: send({"id": req["id"], "phash": req["path"]})).start()
serve(answer)
)PY"));
    run([](std::shared_ptr<PyWorker> w, std::filesystem::path dir) -> asio::awaitable<void> {
        co_await w->warm_up();
        auto ex = co_await asio::this_coro::executor;
        auto on = [&](std::string id, std::filesystem::path path) {
            return asio::co_spawn(ex, w->classify(std::move(id), std::move(path)), asio::use_future);
        };
        auto written = [&](std::string_view line) {
            return eventually([&, line] { return gf::test::read_file(dir / "lines.log").find(line) != std::string::npos; });
        };
        // Same file twice: one line, both served.
        auto a = on("same", "/x");
        EXPECT_TRUE(co_await written("same /x"));
        auto b = on("same", "/x");
        // Another file while the first still waits: refused.
        auto c = on("busy", "/x");
        EXPECT_TRUE(co_await written("busy /x"));
        auto d = on("busy", "/y");
        co_await eventually([&] { return ready(a) && ready(b) && ready(c) && ready(d); });
        for (auto* f : {&a, &b, &c}) {
            auto r = f->get();
            EXPECT_TRUE(r);
            if (r) {
                EXPECT_EQ(r->output.phash, "/x");
            }
        }
        EXPECT_FALSE(d.get());

        // Callers that gave up (a stopped run): the next one takes their place.
        auto strand = asio::make_strand(ex);
        auto give_up = [&](std::string id, std::filesystem::path path) {
            auto op = async::with_timeout(w->classify(std::move(id), std::move(path)), 150ms);
            return asio::co_spawn(strand, std::move(op), asio::use_awaitable);
        };
        EXPECT_FALSE(co_await give_up("left", "/x"));
        EXPECT_FALSE(co_await give_up("moved", "/old"));
        auto again = co_await w->classify("left", "/x");  // shares the line already written
        auto moved = co_await w->classify("moved", "/new");  // the answer for /old is not its answer
        EXPECT_TRUE(again);
        if (again) {
            EXPECT_EQ(again->output.phash, "/x");
        }
        EXPECT_TRUE(moved);
        if (moved) {
            EXPECT_EQ(moved->output.phash, "/new");
        }
        EXPECT_EQ(w->classify_timeouts(), 0u);
        co_await w->shutdown_worker();
    }(w, dir.path()));
    EXPECT_EQ(gf::test::read_file(dir / "lines.log"), "same /x\nbusy /x\nleft /x\nmoved /old\nmoved /new\n");
    EXPECT_TRUE(logs.contains("duplicate in-flight classify — skipping this call id=busy"));
    EXPECT_EQ(logs.count("duplicate in-flight classify"), 1u);
}

TEST_F(WorkerTest, CrashWhileRequestsWaitMarksDownBeforeWakingThem) {
    auto limits = fast_limits();
    limits.backoff_base = 3s;
    auto w = make_worker(script("crash.py", R"PY(
send({"id": "__ready__", "provenance": {"pid": os.getpid()}})
def answer(req):
    if req["id"] == "crash":
        print("about to crash", file=sys.stderr, flush=True)
        os._exit(3)
    print("got " + req["id"], file=sys.stderr, flush=True)
    return None
serve(answer)
)PY"),
                         limits);
    run([](std::shared_ptr<PyWorker> w) -> asio::awaitable<void> {
        co_await w->warm_up();
        auto ex = co_await asio::this_coro::executor;
        // Each waiting request looks at the state the moment it is woken.
        auto waiter = [](std::shared_ptr<PyWorker> w, std::string id) -> asio::awaitable<std::pair<bool, ScoreState>> {
            auto r = co_await w->classify(id, "/x");
            auto state = co_await w->score_state();
            co_return std::pair{r.has_value(), state};
        };
        std::vector<std::future<std::pair<bool, ScoreState>>> held;
        for (const char* id : {"hold:1", "hold:2"}) held.push_back(asio::co_spawn(ex, waiter(w, id), asio::use_future));
        co_await eventually([&] { return tail_has(*w, "got hold:1") && tail_has(*w, "got hold:2"); });
        held.push_back(asio::co_spawn(ex, waiter(w, "crash"), asio::use_future));
        co_await eventually([&] {
            return std::all_of(held.begin(), held.end(), [](auto& f) { return f.wait_for(0s) == std::future_status::ready; });
        });
        for (auto& f : held) {
            auto [answered, state] = f.get();
            EXPECT_FALSE(answered);
            EXPECT_EQ(state, ScoreState::worker_down);
        }
        auto st = co_await w->status();
        EXPECT_EQ(st.state, WorkerState::Down);
        EXPECT_EQ(st.failures, 0u);
        EXPECT_EQ(w->classify_timeouts(), 0u);
        // Backing off after the crash: a request waits for the restart
        // instead of failing at once, and leaving ends the wait.
        auto too_soon = co_await async::with_timeout(w->classify("too-soon", "/x"), 300ms);
        EXPECT_FALSE(too_soon);
        co_await w->restart();
        co_await w->shutdown_worker();
    }(w));
    EXPECT_EQ(logs.count("classify dropped (worker exited or restarted)"), 3u);
    EXPECT_TRUE(logs.contains("Python worker stdout closed — will respawn on next classify"));
    EXPECT_EQ(logs.count("spawning Python worker"), 1u);
    EXPECT_EQ(w->stderr_tail().back(), "about to crash");
}

// A worker killed outright (SIGKILL) comes back after its backoff; requests
// made meanwhile wait for it, within the classify timeout, and are served.
TEST_F(WorkerTest, RequestsDuringTheRestartAfterAKillWaitForTheNewWorker) {
    auto limits = fast_limits();
    limits.backoff_base = 600ms;
    limits.classify_timeout = 20s;
    auto w = make_worker(script("echo.py", R"PY(
send({"id": "__ready__", "provenance": {"pid": os.getpid()}})
serve(lambda req: {"id": req["id"], "scores": {"vuzaviz_probe": 0.9}})
)PY"),
                         limits);
    run([](std::shared_ptr<PyWorker> w) -> asio::awaitable<void> {
        auto payload = co_await w->warm_up();
        int pid = payload ? static_cast<int>(payload->as_object().at("pid").as_int64()) : -1;
        EXPECT_GT(pid, 0);
        ::kill(pid, SIGKILL);
        bool down = false;
        for (int i = 0; i < 500 && !down; ++i) {
            down = (co_await w->status()).state == WorkerState::Down;
            if (!down) co_await pause(10ms);
        }
        EXPECT_TRUE(down);
        auto ex = co_await asio::this_coro::executor;
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::future<Reply>> waiting;
        for (const char* id : {"a", "b", "c", "d"}) waiting.push_back(start(w, ex, id));
        co_await eventually([&] {
            return std::all_of(waiting.begin(), waiting.end(), [](auto& f) { return ready(f); });
        }, 15000ms);
        for (auto& f : waiting) {
            auto r = f.get();
            EXPECT_TRUE(r) << (r ? "" : r.error());
            if (r) {
                EXPECT_EQ(r->generation, 2u);
            }
        }
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);  // they did wait out the backoff
        co_await w->shutdown_worker();
    }(w));
    EXPECT_EQ(logs.count("spawning Python worker"), 2u);
    EXPECT_FALSE(logs.contains("Python worker unavailable"));
}

// A request gives up with the reason when no restart can come in time.
TEST_F(WorkerTest, RequestsGiveUpWithTheReasonWhenNoWorkerWillCome) {
    struct Case {
        const char* name;
        std::chrono::milliseconds backoff;
        bool script_exists;
        const char* reason_start;
    };
    const Case cases[] = {
        {"backoff past the timeout", 30000ms, true, "the Python worker was restarting and was not back within 2s"},
        {"failed start", 300ms, false, "worker script not found: "},
    };
    for (const auto& c : cases) {
        auto limits = fast_limits();
        limits.backoff_base = c.backoff;
        limits.classify_timeout = 2s;
        auto path = c.script_exists ? script("echo.py", R"PY(
send({"id": "__ready__", "provenance": {"pid": os.getpid()}})
serve(lambda req: {"id": req["id"]})
)PY")
                                    : dir / "missing.py";
        auto w = make_worker(path, limits);
        // Taken once the worker is down: its start and death are not what is timed.
        std::chrono::steady_clock::time_point asked;
        auto reasons = run([](std::shared_ptr<PyWorker> w, bool crash,
                              std::chrono::steady_clock::time_point* asked) -> asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> out;
            if (crash) {
                auto payload = co_await w->warm_up();
                ::kill(static_cast<int>(payload->as_object().at("pid").as_int64()), SIGKILL);
                while ((co_await w->status()).state != WorkerState::Down) co_await pause(10ms);
            }
            *asked = std::chrono::steady_clock::now();
            for (const char* id : {"a", "b"}) {
                auto r = co_await w->classify(id, "/x");
                out.push_back(r ? std::string("scored") : r.error());
            }
            co_await w->shutdown_worker();
            co_return out;
        }(w, c.script_exists, &asked));
        // Neither waited out the request timeout (one that did would take it twice over).
        EXPECT_LT(std::chrono::steady_clock::now() - asked, limits.classify_timeout) << c.name;
        ASSERT_EQ(reasons.size(), 2u);
        EXPECT_TRUE(reasons[0].starts_with(c.reason_start)) << c.name << ": " << reasons[0];
        if (!c.script_exists) {
            // During the backoff after a failed start no restart is coming.
            EXPECT_TRUE(reasons[1].starts_with("the Python worker is down: worker script not found: ")) << reasons[1];
        }
    }
}

TEST_F(WorkerTest, StopWithRequestsWaitingClosesTheirReplies) {
    auto w = make_worker(script("hold.py", R"PY(
send({"id": "__ready__"})
serve(lambda req: print("got " + req["id"], file=sys.stderr, flush=True))
)PY"));
    run([](std::shared_ptr<PyWorker> w) -> asio::awaitable<void> {
        co_await w->warm_up();
        auto ex = co_await asio::this_coro::executor;
        auto a = start(w, ex, "a");
        auto b = start(w, ex, "b");
        co_await eventually([&] { return tail_has(*w, "got a") && tail_has(*w, "got b"); });
        co_await w->stop_worker();
        co_await eventually([&] { return ready(a) && ready(b); });
        EXPECT_FALSE(a.get());
        EXPECT_FALSE(b.get());
        EXPECT_EQ((co_await w->status()).state, WorkerState::Up);  // a bare stop leaves the state
        auto fresh = co_await w->warm_up();  // payload kept: no restart here
        (void)fresh;
        co_await w->shutdown_worker();
    }(w));
    EXPECT_EQ(logs.count("classify dropped (worker exited or restarted)"), 2u);
}

TEST_F(WorkerTest, BrokenInputPipeTakesTheWorkerDown) {
    auto w = make_worker(script("closer.py", R"PY(
send({"id": "__ready__"})
os.close(0)
print("input closed", file=sys.stderr, flush=True)
time.sleep(60)
)PY"));
    run([](PyWorker& w) -> asio::awaitable<void> {
        co_await w.warm_up();
        co_await eventually([&] { return tail_has(w, "input closed"); });
        EXPECT_FALSE(co_await w.classify("a", "/x"));
        auto st = co_await w.status();
        EXPECT_EQ(st.state, WorkerState::Down);
        EXPECT_EQ(st.failures, 0u);
        co_await w.shutdown_worker();
    }(*w));
    EXPECT_TRUE(logs.contains("Python worker unavailable — will retry with backoff error=Broken pipe"));
    EXPECT_FALSE(logs.contains("Python worker exited"));  // the slot was emptied: shutdown had nothing
}

// A worker that is slow to read its input: the request lines that no longer
// fit the pipe wait for room, and every request still gets its reply.
TEST_F(WorkerTest, RequestsBeyondAFullInputPipeWaitForRoom) {
    auto w = make_worker(script("full.py", R"PY(
import fcntl, termios, struct
send({"id": "__ready__"})
# Reads nothing before half the pipe is taken: the server writes its lines
# at once, so by then the rest of them wait for room.
capacity = fcntl.fcntl(0, 1032)  # F_GETPIPE_SZ
while struct.unpack("i", fcntl.ioctl(0, termios.FIONREAD, b"\0\0\0\0"))[0] < capacity // 2:
    time.sleep(0.01)
print("input taken", file=sys.stderr, flush=True)
serve(lambda req: {"id": req["id"], "phash": str(len(req["path"]))})
)PY"));
    run([](std::shared_ptr<PyWorker> w) -> asio::awaitable<void> {
        co_await w->warm_up();
        auto ex = co_await asio::this_coro::executor;
        const std::string path = "/" + std::string(960, 'p');  // a line a quarter of a page
        std::vector<std::future<Reply>> replies;
        for (int i = 0; i < 200; ++i)  // 200 KB of lines, more than any pipe holds
            replies.push_back(asio::co_spawn(ex, w->classify("r" + std::to_string(i), path), asio::use_future));
        const bool all = co_await eventually(
            [&] { return std::all_of(replies.begin(), replies.end(), [](auto& f) { return ready(f); }); });
        EXPECT_TRUE(all);
        if (!all) co_await w->shutdown_worker();  // the waiting requests end
        for (auto& f : replies) {
            auto r = f.get();
            EXPECT_TRUE(r);
            if (r) {
                EXPECT_EQ(r->output.phash, std::to_string(path.size()));
            }
        }
        EXPECT_TRUE(tail_has(*w, "input taken"));
        co_await w->shutdown_worker();
    }(w));
}

// A worker whose output ended is replaced; if it ignores its closed input
// it gets the shutdown grace, then it is killed.
TEST_F(WorkerTest, AWorkerThatClosedItsOutputDoesNotOutliveTheGrace) {
    auto w = make_worker(script("mute.py", R"PY(
marker = os.path.join(os.getcwd(), "muted-once")
first = not os.path.exists(marker)
open(marker, "w").close()
send({"id": "__ready__", "provenance": {"pid": os.getpid()}})
if first:
    os.close(1)
    sys.stdin.read()  # the end of input comes; it does not care
    time.sleep(120)
serve(lambda req: {"id": req["id"]})
)PY"));
    run([](PyWorker& w) -> asio::awaitable<void> {
        auto payload = co_await w.warm_up();
        int pid = payload ? static_cast<int>(payload->as_object().at("pid").as_int64()) : -1;
        EXPECT_GT(pid, 0);
        // Its output is gone: the slot empties, the state goes down and the
        // backoff (300 ms here) passes before the replacement serves.
        co_await pause(1000ms);
        auto fresh = co_await w.classify("a", "/x");
        EXPECT_TRUE(fresh);
        if (fresh) {
            EXPECT_EQ(fresh->generation, 2u);
        }
        EXPECT_TRUE(co_await eventually([&pid] { return !process_alive(pid); }, 15000ms));
        co_await w.shutdown_worker();
    }(*w));
}

TEST_F(WorkerTest, ShutdownGivesTheWorkerItsGraceThenKills) {
    struct Case {
        const char* body;
        const char* message;
    };
    const Case cases[] = {
        {"send({'id': '__ready__', 'provenance': {'pid': os.getpid()}})\nserve(lambda r: None)\n", "Python worker exited"},
        {"send({'id': '__ready__', 'provenance': {'pid': os.getpid()}})\nserve(lambda r: None, lambda: time.sleep(60))\n",
         "Python worker did not exit in time — killing it"},
    };
    for (const auto& c : cases) {
        auto w = make_worker(script("s.py", c.body));
        auto payload = run(w->warm_up());
        ASSERT_TRUE(payload);
        int pid = static_cast<int>(payload->as_object().at("pid").as_int64());
        run(w->shutdown_worker());
        EXPECT_TRUE(logs.contains(c.message)) << c.message;
        EXPECT_FALSE(process_alive(pid));
        // Once shut down, nothing starts again.
        EXPECT_FALSE(run(w->classify("after", "/x")));
    }
    EXPECT_EQ(logs.count("spawning Python worker"), 2u);

    // No worker ever started: shutdown logs nothing.
    auto idle = make_worker(dir / "never.py");
    run(idle->shutdown_worker());
    EXPECT_EQ(logs.count("Python worker exited"), 1u);
}

// The worker stops the test process (SIGSTOP, as a suspended laptop or a
// paused VM stops the server) for longer than the ready limits and the
// classify timeout, and answers meanwhile: on waking, the server finds the
// answers in its pipes, not a silent worker.
TEST_F(WorkerTest, APausedServerJudgesTheWorkerOnlyByItsSilence) {
    // Shorter than the pause, longer than a slow Python start or a slow
    // exchange of three requests on a loaded machine.
    auto limits = fast_limits();
    limits.ready_silence = 4s;
    limits.ready_total = 5s;
    limits.classify_timeout = 4s;
    auto w = make_worker(script("pauser.py", R"PY(
import signal
server = os.getppid()
def pause_server():
    os.kill(server, signal.SIGSTOP)
    threading.Timer(6.0, lambda: os.kill(server, signal.SIGCONT)).start()
pause_server()
time.sleep(0.3)
send({"id": "__ready__", "provenance": {"pid": os.getpid()}})
seen = []
def answer(req):
    seen.append(req["id"])
    if len(seen) == 3:
        pause_server()
        time.sleep(0.3)
        for i in seen:
            send({"id": i})
serve(answer)
)PY"),
                         limits);
    run([](std::shared_ptr<PyWorker> w) -> asio::awaitable<void> {
        auto payload = co_await w->warm_up();
        EXPECT_TRUE(payload);
        auto ex = co_await asio::this_coro::executor;
        std::vector<std::future<Reply>> replies;
        for (const char* id : {"a", "b", "c"}) replies.push_back(start(w, ex, id));
        EXPECT_TRUE(co_await eventually([&] { return std::all_of(replies.begin(), replies.end(), ready); }, 30000ms));
        for (auto& f : replies) {
            auto r = f.get();
            EXPECT_TRUE(r) << (r ? "" : r.error());
            if (r) {
                EXPECT_EQ(r->generation, 1u);
            }
        }
        EXPECT_EQ(w->classify_timeouts(), 0u);
        co_await w->shutdown_worker();
    }(w));
    EXPECT_FALSE(logs.contains("did not signal ready"));
    EXPECT_FALSE(logs.contains("classify timed out"));
    EXPECT_EQ(logs.count("spawning Python worker"), 1u);
}

}  // namespace
}  // namespace gf::worker::test
