// Training steps run as real Python children: start, output, exit, summary,
// refusals, stop and the shutdown step.
#include "train_fixture.hpp"

#include "core/json_text.hpp"
#include "support/child_procs.hpp"
#include "support/eventually.hpp"

#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

namespace gf::train::test {
namespace {

using gf::test::read_file;
using gf::test::write_file;

// Prints its arguments as one JSON line, a stderr line, a progress bar, and
// writes a summary when it was given a result path.
constexpr const char* echo_script = R"PY(
import json, os, sys
args = sys.argv[1:]
print("ARGV " + json.dumps(args))
print("CWD " + os.getcwd())
print("ENV " + json.dumps({k: os.environ.get(k) for k in ["PYTHONUNBUFFERED", "PYTHONIOENCODING", "GF_TEST_HIDDEN_SECRET", "DA_CLIENT_SECRET", "GF_TEST_VISIBLE"]}))
sys.stderr.write("warning: on stderr\n")
sys.stdout.write("10%\r20%\r30%\n")
sys.stdout.write("last line without feed")
if "--json-out" in args:
    with open(args[args.index("--json-out") + 1], "w") as f:
        f.write('{"z": 1, "kind": "probe", "a": [3, 2]}')
sys.exit(int(os.environ.get("GF_TEST_EXIT", "0")))
)PY";

// Keeps the order within one stream. The tests compare the streams separately, because how lines
// of stdout and stderr interleave is not fixed.
std::vector<std::string> texts(const std::vector<TrainLogLine>& lines, const std::string& stream) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.stream == stream) out.push_back(l.text);
    return out;
}

// Returns the rest of the first line with the prefix, from either stream. An empty result can mean
// that there is no such line or that nothing follows the prefix, so callers that need a value wait
// for the line first.
std::string line_starting(const std::vector<TrainLogLine>& lines, const std::string& prefix) {
    for (const auto& l : lines)
        if (l.text.starts_with(prefix)) return l.text.substr(prefix.size());
    return {};
}

class TrainRunner : public ::testing::Test {
protected:
    // The server runs inside the test process, so variables set here are in the environment from
    // which it starts the Python children.
    void SetUp() override {
        ::setenv("GF_TEST_HIDDEN_SECRET", "hidden", 1);
        ::setenv("DA_CLIENT_SECRET", "secret", 1);
        ::setenv("GF_TEST_VISIBLE", "seen", 1);
    }
    void TearDown() override {
        // GF_TEST_EXIT is set by a single test and removed here, so it does not reach the next
        // test even when an assertion ends that one early.
        for (auto name : {"GF_TEST_HIDDEN_SECRET", "DA_CLIENT_SECRET", "GF_TEST_VISIBLE", "GF_TEST_EXIT"}) ::unsetenv(name);
    }
};

TEST_F(TrainRunner, StartCapturesOutputInOrderAndRecordsTheEnd) {
    TrainServer s;
    s.script("train_clip_probe.py", echo_script);
    // Subscribed before the request, since a later subscriber would miss the start event that is
    // checked at the end.
    auto rx = s.state.train->events.subscribe();

    // The value decodes to two lines, "a b" and "c". Each line becomes a --pos-dir of its own, and
    // the space stays inside the first one.
    auto reply = s.post("/train/start", "kind=probe&pos_dirs=a%20b%0Ac");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    auto body = boost::json::parse(reply.body);
    EXPECT_EQ(body.at("ok"), true);
    const auto& st = body.at("status").as_object();
    EXPECT_EQ(st.at("running"), true);
    EXPECT_EQ(st.at("kind"), "probe");
    EXPECT_EQ(st.at("label"), "Train detector");
    // The outcome fields stay null while the step runs, so a null "ok" means not decided yet and
    // is different from false.
    EXPECT_TRUE(st.at("ok").is_null());
    EXPECT_TRUE(st.at("finished").is_null());
    EXPECT_TRUE(st.at("exit_code").is_null());
    auto summary_path = (s.home / "tmp" / "train_summary.json").string();
    auto script_path = (s.scripts / "train_clip_probe.py").string();
    auto labels = (s.home / "labels.jsonl").string();
    auto cache = s.state.cache_dir.string();
    // The command is display text, joined with spaces and without quotes, so "a b" cannot be told
    // from two arguments here. The check of ARGV below settles that.
    EXPECT_EQ(std::string(st.at("command").as_string()), std::string(test_python) + " -u " + script_path + " --labels " + labels + " --cache-dir " +
                                    cache + " --out vuzaviz_probe.json --pos-dir a b --pos-dir c --json-out " + summary_path);

    auto done = s.wait_idle();
    EXPECT_EQ(done.ok, true);
    EXPECT_FALSE(done.stopped);
    EXPECT_EQ(done.exit_code, 0);
    ASSERT_TRUE(done.finished);
    EXPECT_GE(*done.finished, *done.started);
    ASSERT_TRUE(done.summary);
    // The script wrote the keys as z, kind, a. They are sorted for the comparison, while the array
    // [3, 2] keeps its order.
    EXPECT_EQ(core::to_sorted_json(*done.summary), R"({"a":[3,2],"kind":"probe","z":1})");

    auto lines = s.state.train->log.copy();
    // The script reports its arguments as JSON, which shows where each one begins and ends: "a b"
    // arrived as a single argument, so no shell has split it.
    auto argv = boost::json::parse(line_starting(lines, "ARGV "));
    EXPECT_EQ(argv, boost::json::parse(R"(["--labels",")" + labels + R"(","--cache-dir",")" + cache +
                                       R"(","--out","vuzaviz_probe.json","--pos-dir","a b","--pos-dir","c","--json-out",")" +
                                       summary_path + R"("])"));
    EXPECT_EQ(line_starting(lines, "CWD "), s.home.string());
    // The two variables whose names end in _SECRET are set in this process but are null in the
    // child, while GF_TEST_VISIBLE comes through. The two PYTHON variables are not set by this
    // test: they make the output unbuffered and UTF-8.
    EXPECT_EQ(boost::json::parse(line_starting(lines, "ENV ")),
              boost::json::parse(R"({"PYTHONUNBUFFERED":"1","PYTHONIOENCODING":"utf-8","GF_TEST_HIDDEN_SECRET":null,)"
                                 R"("DA_CLIENT_SECRET":null,"GF_TEST_VISIBLE":"seen"})"));
    // Five lines: ARGV, CWD, ENV, the progress bar reduced to its last state, and the text without
    // a line feed, which must still be delivered when the stream ends.
    auto out = texts(lines, "stdout");
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[3], "30%");
    EXPECT_EQ(out[4], "last line without feed");
    EXPECT_EQ(texts(lines, "stderr"), std::vector<std::string>{"warning: on stderr"});
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].seq, lines[i - 1].seq + 1);

    // start first, every line before done, done last and as recorded.
    auto events = drain(rx);
    // One event for each line in the log, plus the start and the done event.
    ASSERT_EQ(events.size(), lines.size() + 2);
    EXPECT_EQ(events.front(), TrainEvent(TrainStart{"Train detector"}));
    EXPECT_EQ(events.back(), TrainEvent(TrainDone{true, 0, false}));
    std::vector<std::uint64_t> seqs;
    for (std::size_t i = 1; i + 1 < events.size(); ++i) seqs.push_back(std::get<TrainLine>(events[i]).seq);
    // Sorted before comparing, so the test does not demand that lines of the two streams are
    // published in the order of their numbers. It does demand that each logged line is published
    // exactly once.
    std::sort(seqs.begin(), seqs.end());
    for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], lines[i].seq);
    EXPECT_FALSE(s.state.train->stop_requested.load());
}

// Output without line feeds cannot grow without bound: lines are capped at
// 64 KiB, a longer one is split, and no character is cut in two.
TEST_F(TrainRunner, LongLinesAreSplitAtTheCap) {
    TrainServer s;
    s.script("train_clip_probe.py", R"PY(
import sys
out = sys.stdout.buffer
out.write(b"x" * 200000 + b"\n")
out.write(b"a" * 65535 + "\u00e9b\n".encode())
out.write(b"z" * 70000)
)PY");
    ASSERT_EQ(s.post("/train/start", "kind=probe").status, 200u);
    s.wait_idle();
    auto out = texts(s.state.train->log.copy(), "stdout");
    // 200000 bytes are three full lines of 65536 and a rest of 3392. After 65535 times "a" the two
    // bytes of "é" would end at 65537, so the cut moves in front of it and the next line is "éb".
    // The 70000 bytes without a line feed give 65536 and 4464.
    std::vector<std::string> expected = {std::string(65536, 'x'), std::string(65536, 'x'), std::string(65536, 'x'),
                                         std::string(3392, 'x'),  std::string(65535, 'a'), "\xc3\xa9" "b",
                                         std::string(65536, 'z'), std::string(4464, 'z')};
    // Stops the test on a different count, because the loop below indexes both vectors.
    ASSERT_EQ(out.size(), expected.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_LE(out[i].size(), 65536u) << i;
        EXPECT_EQ(out[i], expected[i]) << i << ": " << out[i].size() << " bytes";
    }
}

TEST_F(TrainRunner, ACrashingScriptFailsWithItsExitCodeAndKeepsItsSummary) {
    TrainServer s;
    s.script("eval_probe.py", echo_script);
    ::setenv("GF_TEST_EXIT", "2", 1);
    ASSERT_EQ(s.post("/train/start", "kind=eval").status, 200u);
    auto done = s.wait_idle();
    EXPECT_EQ(done.ok, false);
    EXPECT_FALSE(done.stopped);
    EXPECT_EQ(done.exit_code, 2);
    // The script writes its result file before it exits with 2, so a failed step can still have a
    // summary.
    ASSERT_TRUE(done.summary);

    // A script killed by a signal it did not get from us fails too.
    s.script("train_clip_probe.py", "import os, signal\nos.kill(os.getpid(), signal.SIGSEGV)\n");
    ASSERT_EQ(s.post("/train/start", "kind=probe").status, 200u);
    // The script kills itself, with no stop requested, so the step counts as failed and not as
    // stopped.
    auto crashed = s.wait_idle();
    EXPECT_EQ(crashed.ok, false);
    EXPECT_FALSE(crashed.stopped);
    // Death by a signal is reported as 128 plus the signal number, as shells do; with SIGSEGV
    // being 11 on Linux this is 139.
    EXPECT_EQ(crashed.exit_code, 128 + SIGSEGV);
    // No new file: this step has no results, and the earlier step's are not shown as its own.
    EXPECT_FALSE(crashed.summary);
}

TEST_F(TrainRunner, SummaryFileRules) {
    TrainServer s;
    auto summary = s.home / "tmp" / "train_summary.json";
    // The result need not be an object: any valid JSON the script leaves at the path it was given
    // is taken, here an array.
    s.script("tune_blend.py", "import sys\nopen(sys.argv[sys.argv.index('--json-out') + 1], 'w').write('[1, 2.5]')\n");
    ASSERT_EQ(s.post("/train/start", "kind=blend").status, 200u);
    EXPECT_EQ(s.wait_idle().summary, boost::json::parse("[1, 2.5]"));

    // Split and calibrate are given no result path: the blend's file left
    // on disk is the blend's result, not theirs, so they show none.
    s.script("build_eval_set.py", "print('split')\n");
    ASSERT_EQ(s.post("/train/start", "kind=split").status, 200u);
    auto split = s.wait_idle();
    EXPECT_EQ(split.ok, true);
    EXPECT_FALSE(split.summary);
    // The file is still there, so the missing summary is not explained by a missing file.
    EXPECT_TRUE(std::filesystem::exists(summary));
    // This script writes valid JSON to the result path without being given it. Even a fresh file
    // is ignored for a kind of step that gets no --json-out.
    s.script("calibrate.py", "open(r'" + summary.string() + "', 'w').write('{\"calibrated\": 1}')\n");
    ASSERT_EQ(s.post("/train/start", "kind=calibrate").status, 200u);
    auto after = s.wait_idle();
    EXPECT_EQ(after.ok, true);
    EXPECT_FALSE(after.summary);

    // A malformed file (here with a byte-order mark) gives a step no summary.
    s.script("tune_blend.py",
             "import sys\nopen(sys.argv[sys.argv.index('--json-out') + 1], 'w', encoding='utf-8-sig').write('{}')\n");
    ASSERT_EQ(s.post("/train/start", "kind=blend").status, 200u);
    EXPECT_FALSE(s.wait_idle().summary);

}

TEST_F(TrainRunner, RefusalsChangeNothing) {
    TrainServer s;
    // The kind must match exactly: neither another case nor a leading space (%20) is forgiven. Bad
    // input is answered with 400, while a valid request that cannot be carried out now gets 409.
    struct Case {
        std::string body;
        unsigned status;
        std::string code, error;
    } cases[] = {
        {"", 400, "BAD_KIND", "unknown training step"},
        {"kind=Probe", 400, "BAD_KIND", "unknown training step"},
        {"kind=%20probe", 400, "BAD_KIND", "unknown training step"},
        {"kind=eval&op_threshold=1.5", 400, "BAD_PARAM", "`op_threshold` must be a number between 0 and 1 (got `1.5`)"},
        {"kind=split", 409, "BUSY",
         "The training script is missing: " + (s.scripts / "build_eval_set.py").string() +
             ". Reinstall the app or check PY_DIR in config.env."},
    };
    for (const auto& c : cases) {
        auto r = s.post("/train/start", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        auto body = boost::json::parse(r.body);
        EXPECT_EQ(body, (boost::json::object{{"code", c.code}, {"error", c.error}})) << c.body;
    }
    // A directory in the script's place is refused as well: the path has to be a file, not merely
    // exist.
    std::filesystem::create_directories(s.scripts / "calibrate.py");
    EXPECT_EQ(s.post("/train/start", "kind=calibrate").status, 409u);
    // The status still equals a fresh one and the log is empty, so a refusal must come before
    // anything of a new step is recorded.
    EXPECT_EQ(s.status(), TrainStatus{});
    EXPECT_TRUE(s.state.train->log.copy().empty());
}

// A stand-in for every step that writes to each file it is handed, as a
// careless script would: if a form value could name one of the app's own
// files, that file would be overwritten.
constexpr const char* writes_every_file = R"PY(
import sys
args = sys.argv[1:]
for flag in ("--out", "--save", "--probe", "--eval-split", "--json-out"):
    if flag in args:
        with open(args[args.index(flag) + 1], "w") as f:
            f.write('{"kind": "probe", "clip_id": "x", "coef": []}')
)PY";

TEST_F(TrainRunner, NoFormValueReachesTheAppsOwnFiles) {
    TrainServer s;
    // All five kinds get the writing script, so a value that was wrongly accepted would show as a
    // changed file and not just as a wrong status.
    for (auto name : {"train_clip_probe.py", "tune_blend.py", "eval_probe.py", "build_eval_set.py", "calibrate.py"})
        s.script(name, writes_every_file);
    write_file(s.home / "labels.jsonl", R"({"file":"a.png","label":"petrified","ts":1})" "\n");
    write_file(s.home / "config.env", "BIND_ADDR=127.0.0.1:3000\n");
    write_file(s.home / ".env", "DA_CLIENT_SECRET=\n");
    const std::filesystem::path app_files[] = {s.home / "labels.jsonl", s.home / "catalog.db", s.home / "config.env",
                                               s.home / ".env"};
    std::vector<std::string> before;
    // The contents are saved after the server has started and the files above are written, and
    // serve as the reference for all the cases.
    for (const auto& f : app_files) before.push_back(read_file(f));

    // The cases name the app's files directly, by absolute path, through "models/../", and as
    // files a step would normally read. In the last one the value decodes to the lines "--out" and
    // "labels.jsonl", which would put another --out among the script's arguments.
    struct Case {
        std::string body, field;
    } cases[] = {
        {"kind=probe&out=labels.jsonl", "out"},
        {"kind=probe&out=catalog.db", "out"},
        {"kind=split&out=config.env", "out"},
        {"kind=calibrate&out=.env", "out"},
        {"kind=calibrate&out=" + (s.home / "labels.jsonl").string(), "out"},
        {"kind=probe&out=models%2F..%2Flabels.jsonl", "out"},
        {"kind=blend&probe=catalog.db", "probe"},
        {"kind=eval&probe=labels.jsonl", "probe"},
        {"kind=probe&eval_split=config.env", "eval_split"},
        {"kind=eval&eval_split=.env", "eval_split"},
        {"kind=probe&pos_dirs=--out%0Alabels.jsonl", "pos_dirs"},
    };
    for (const auto& c : cases) {
        auto r = s.post("/train/start", c.body);
        EXPECT_EQ(r.status, 400u) << c.body;
        auto body = boost::json::parse(r.body).as_object();
        EXPECT_EQ(body.at("code"), "BAD_PARAM") << c.body;
        EXPECT_TRUE(std::string(body.at("error").as_string()).starts_with("`" + c.field + "` must ")) << r.body;
        EXPECT_FALSE(s.status().running) << c.body;
        // If a step had been started by mistake, it must have finished writing before the files
        // are compared; otherwise the comparison could come too early and pass.
        s.wait_idle();
        for (std::size_t i = 0; i < before.size(); ++i)
            EXPECT_EQ(read_file(app_files[i]), before[i]) << c.body << " changed " << app_files[i];
    }
    // After all the refusals the status is still that of a server that has never run a step.
    EXPECT_EQ(s.status(), TrainStatus{});
    // A file of its own in models/ is what a step may write.
    std::filesystem::create_directories(s.home / "models");
    // The counterpart to the refusals: the same script is accepted and writes its file when the
    // output has a name of its own in models/.
    ASSERT_EQ(s.post("/train/start", "kind=probe&out=models%2Fmine.json").status, 200u);
    EXPECT_TRUE(s.wait_idle().ok);
    EXPECT_TRUE(std::filesystem::exists(s.home / "models" / "mine.json"));
}

TEST_F(TrainRunner, InterpreterThatCannotBeFound) {
    TrainServerOptions opts;
    opts.python = "/nonexistent/python3";
    TrainServer s(opts);
    s.script("train_clip_probe.py", "print(1)\n");
    // Probe loses the old result file before it starts, also when the start fails.
    auto summary = s.home / "tmp" / "train_summary.json";
    // The leftover file must be gone even though no child is started. Otherwise an old result
    // could later be taken for that of a step which never ran.
    write_file(summary, "{}");
    auto r = s.post("/train/start", "kind=probe");
    EXPECT_EQ(r.status, 409u);
    EXPECT_FALSE(std::filesystem::exists(summary));
    EXPECT_EQ(boost::json::parse(r.body).at("error"),
              "Python was not found (`/nonexistent/python3`). Install Python and the app's requirements, or set "
              "PY_WORKER in config.env.");
    // A start that fails leaves no trace in the status: the step is not shown as running, nor as
    // finished with an error.
    EXPECT_EQ(s.status(), TrainStatus{});

    // Found but not executable: the system's own reason.
    auto fake = s.home / "notexec";
    // The file exists but is written without the execute permission, so starting it fails for
    // another reason than a missing interpreter.
    write_file(fake, "#!/bin/sh\n");
    TrainServerOptions o2;
    o2.python = fake.string();
    // The second server's interpreter lies in the first one's home directory, so the first server
    // has to stay in scope until the request is made.
    TrainServer s2(o2);
    s2.script("build_eval_set.py", "print(1)\n");
    auto r2 = s2.post("/train/start", "kind=split");
    EXPECT_EQ(r2.status, 409u);
    // Only the beginning is compared, since the rest is the operating system's message and may
    // differ between systems.
    EXPECT_TRUE(boost::json::parse(r2.body).at("error").as_string().starts_with(
        "Could not start " + (s2.scripts / "build_eval_set.py").string() + ": "))
        << r2.body;
}

// Runs until stopped, with a grandchild in its process group.
constexpr const char* long_script = R"PY(
import subprocess, sys, time
p = subprocess.Popen(["sleep", "120"])
print("grandchild %d" % p.pid, flush=True)
time.sleep(120)
)PY";

// Signal 0 delivers nothing and only tests whether the process can be signalled. It also succeeds
// for a zombie, so a process that still answers is looked up in /proc.
bool process_gone(int pid) {
    if (::kill(pid, 0) != 0) return true;
    // A zombie waiting for an init that does not reap counts as ended.
    const std::string all = gf::test::proc_stat_line("/proc/" + std::to_string(pid) + "/stat");
    // The stat line reads like "42 (sleep) Z 1". The name in parentheses may itself contain spaces
    // or a ")", so the last ")" is searched and the state letter is two characters after it. No
    // ")" at all means the entry could not be read, because the process has ended in between.
    auto close = all.rfind(')');
    return close == std::string::npos || all.substr(close + 2, 1) == "Z";
}

TEST_F(TrainRunner, SecondStartIsRefusedAndStopEndsTheWholeGroup) {
    TrainServer s;
    s.script("train_clip_probe.py", long_script);
    s.script("build_eval_set.py", "print(1)\n");
    s.script("tune_blend.py", echo_script);
    // A blend that leaves a summary runs first. Without it, the later check that the stopped step
    // has no summary could not tell a cleared summary from one that never existed.
    ASSERT_EQ(s.post("/train/start", "kind=blend").status, 200u);
    auto previous = s.wait_idle().summary;
    ASSERT_TRUE(previous);

    // Stop with nothing running must not leave the request set, since the flag could then be taken
    // as meant for the next step.
    EXPECT_EQ(s.post_json("/train/stop", ""), boost::json::parse(R"({"stopped":false})"));
    EXPECT_FALSE(s.state.train->stop_requested.load());

    ASSERT_EQ(s.post("/train/start", "kind=probe").status, 200u);
    // The script prints the grandchild's pid only after starting it, so from this line on the
    // whole process group exists and the pid can be checked after the stop.
    auto lines = s.wait_lines([](const auto& l) { return !l.empty(); });
    int grandchild = std::stoi(line_starting(lines, "grandchild "));
    auto running = s.status();

    // A valid request for another kind with its script in place, so the running step is the only
    // reason for the refusal. The status and the log are then compared with their earlier copies:
    // the refused start must not clear what the running step has written.
    auto busy = s.post("/train/start", "kind=split");
    EXPECT_EQ(busy.status, 409u);
    EXPECT_EQ(boost::json::parse(busy.body),
              boost::json::parse(R"({"code":"BUSY","error":"A training step is already running. Wait for it to finish or press Stop."})"));
    EXPECT_EQ(s.status(), running);
    EXPECT_EQ(s.state.train->log.copy(), lines);

    // Subscribed only now, so the queue holds what happens from the stop on, and its last entry
    // must be the done event.
    auto rx = s.state.train->events.subscribe();
    EXPECT_EQ(s.post_json("/train/stop", ""), boost::json::parse(R"({"stopped":true})"));
    auto done = s.wait_idle();
    EXPECT_EQ(done.ok, false);
    EXPECT_TRUE(done.stopped);
    // A stopped step is reported with exit code 1 and not with 128 plus a signal number, unlike a
    // script that dies from a signal without a stop.
    EXPECT_EQ(done.exit_code, 1);
    EXPECT_FALSE(done.summary);  // a stopped step has no results; the earlier step's are not its own
    auto events = drain(rx);
    // Calling back() on an empty vector is undefined, so the test has to end here if no event
    // came.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), TrainEvent(TrainDone{false, 1, true}));
    // Killed with its group; its end is the kernel's to finish.
    EXPECT_TRUE(gf::test::eventually([&] { return process_gone(grandchild); }));

    // The request is cleared when the step ends, so it does not carry over to the next start, and
    // a second stop finds nothing to do.
    EXPECT_FALSE(s.state.train->stop_requested.load());
    EXPECT_EQ(s.post_json("/train/stop", ""), boost::json::parse(R"({"stopped":false})"));
    auto status = s.get_json("/train/status").at("job");
    EXPECT_EQ(status.at("running"), false);
    EXPECT_EQ(status.at("stopped"), true);
    EXPECT_EQ(status.at("ok"), false);
    EXPECT_EQ(status.at("exit_code"), 1);
}

TEST_F(TrainRunner, ShutdownStepStopsARunningStepAndWaitsForItsSlot) {
    TrainServer s;
    s.script("train_clip_probe.py", long_script);
    // Nothing running: the step returns at once.
    s.on_runtime(shutdown_training(s.state.train));
    ASSERT_EQ(s.post("/train/start", "kind=probe").status, 200u);
    s.wait_lines([](const auto& l) { return !l.empty(); });
    // More checks than the cleanup makes: a loaded machine may reap slowly.
    s.on_runtime(shutdown_training(s.state.train, ShutdownWait{200, 100ms}));
    // The slot for the child is guarded by an asynchronous lock, so it has to be read in a
    // coroutine on the server's runtime. The state is passed by value as a shared pointer, which
    // keeps it alive in the coroutine's frame while it waits. An empty slot means that the next
    // step could start.
    bool empty = s.on_runtime([](std::shared_ptr<TrainState> t) -> asio::awaitable<bool> {
        auto op = t->child.lock();
        auto slot = co_await std::move(op);
        co_return !slot->has_value();
    }(s.state.train));
    EXPECT_TRUE(empty);
    // The stop made by the shutdown is recorded in the same way as one requested by the user.
    auto done = s.wait_idle();
    EXPECT_TRUE(done.stopped);
}

// Leaves two helpers behind that keep printing: one in a session of its own
// that ignores SIGTERM, one in the step's group. The step itself ends after
// GF_TEST_MAIN_SECS.
constexpr const char* leaves_helpers = R"PY(
import os, subprocess, sys, time
loop = "import time\nwhile True:\n    print('helper alive', flush=True)\n    time.sleep(0.05)\n"
stubborn = "import signal\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\n" + loop
a = subprocess.Popen([sys.executable, "-c", stubborn], start_new_session=True)
b = subprocess.Popen([sys.executable, "-c", loop])
print("helpers %d %d" % (a.pid, b.pid), flush=True)
time.sleep(float(os.environ.get("GF_TEST_MAIN_SECS", "0.3")))
)PY";

// Reads the two pids from the "helpers" line. Both stay 0 when there is none, so the callers first
// wait until the line has arrived.
std::vector<int> helper_pids(const std::vector<TrainLogLine>& lines) {
    std::istringstream in(line_starting(lines, "helpers "));
    int a = 0, b = 0;
    in >> a >> b;
    return {a, b};
}

TEST_F(TrainRunner, HelpersAStepLeftBehindEndWithIt) {
    TrainServer s;
    s.script("train_clip_probe.py", leaves_helpers);
    s.script("build_eval_set.py", "print('second step')\n");
    // GF_TEST_MAIN_SECS is not set by this test, so the script ends by itself after 0.3 seconds
    // while both helpers go on printing. They have inherited its output, so its pipes do not reach
    // their end until the helpers are gone too.
    ASSERT_EQ(s.post("/train/start", "kind=probe").status, 200u);
    auto lines = s.wait_lines([](const auto& l) { return !line_starting(l, "helpers ").empty(); });
    const auto helpers = helper_pids(lines);
    const auto t0 = std::chrono::steady_clock::now();
    auto done = s.wait_idle();
    const auto ended = std::chrono::steady_clock::now();
    // Ending the helpers is not a stop: the step itself exited with 0 and must be recorded as
    // successful.
    EXPECT_TRUE(done.ok);
    EXPECT_FALSE(done.stopped);
    // The first helper ignores SIGTERM and has a session of its own, so neither a polite signal
    // nor one to the step's process group is enough to end it.
    for (int pid : helpers) EXPECT_TRUE(gf::test::eventually([&] { return process_gone(pid); })) << pid;
    // Ended within the grace, not after the readers' drain limit.
    EXPECT_LT(ended - t0, std::chrono::seconds(4));
    EXPECT_EQ(s.post_json("/train/stop", ""), boost::json::parse(R"({"stopped":false})"));

    // Nothing of the first step lands in the next step's log.
    ASSERT_EQ(s.post("/train/start", "kind=split").status, 200u);
    // The start of the second step has cleared the log, so a "helper alive" line found in it would
    // have been written after the first step was recorded as ended.
    EXPECT_TRUE(s.wait_idle().ok);
    std::this_thread::sleep_for(200ms);  // room for a stray line to arrive
    for (const auto& l : s.state.train->log.copy()) EXPECT_NE(l.text, "helper alive");
}

TEST_F(TrainRunner, StopAndShutdownEndHelpersInTheirOwnSession) {
    ::setenv("GF_TEST_MAIN_SECS", "120", 1);
    TrainServer s;
    s.script("train_clip_probe.py", leaves_helpers);
    // Both ways of ending a step are tried on one server. Here the script itself would run for 120
    // seconds, so the helpers are ended together with a running step and not after its own exit.
    for (bool shutdown : {false, true}) {
        ASSERT_EQ(s.post("/train/start", "kind=probe").status, 200u);
        auto lines = s.wait_lines([](const auto& l) { return !line_starting(l, "helpers ").empty(); });
        const auto helpers = helper_pids(lines);
        if (shutdown) {
            // A single short check: the shutdown may return before the step's end is recorded, but
            // its processes must still be killed.
            s.on_runtime(shutdown_training(s.state.train, ShutdownWait{1, 10ms}));
        } else {
            EXPECT_EQ(s.post_json("/train/stop", ""), boost::json::parse(R"({"stopped":true})"));
            EXPECT_TRUE(s.wait_idle().stopped);
        }
        // However short the shutdown's wait, nothing of the step outlives it.
        for (int pid : helpers)
            EXPECT_TRUE(gf::test::eventually([&] { return process_gone(pid); }))
                << pid << (shutdown ? " after shutdown" : " after stop");
        // The shutdown branch has not waited for the step so far. Waiting here lets it be recorded
        // as ended before the test goes on.
        s.wait_idle();
    }
    ::unsetenv("GF_TEST_MAIN_SECS");
}

// A link planted under an output's name would take the step's result to
// wherever it points: the labels, the catalog or the settings.
TEST_F(TrainRunner, OutputsAreNeverWrittenThroughLinksOrOntoTheAppsFiles) {
    TrainServer s;
    // All three scripts write to whatever --out names, so a refused output that was used anyway
    // would change the file behind it.
    for (auto name : {"train_clip_probe.py", "build_eval_set.py", "calibrate.py"}) s.script(name, writes_every_file);
    write_file(s.home / "labels.jsonl", R"({"file":"a.png","label":"petrified","ts":1})" "\n");
    write_file(s.home / "config.env", "BIND_ADDR=127.0.0.1:3000\n");
    write_file(s.home / ".env", "DA_CLIENT_SECRET=\n");
    const std::filesystem::path models = s.home / "models";
    std::filesystem::create_directories(models);
    std::filesystem::create_symlink(s.home / "labels.jsonl", models / "best.json");
    // A relative target is resolved from the link's own folder, so from models/ this one leads to
    // config.env in the home directory.
    std::filesystem::create_symlink("../config.env", models / "rel.json");
    // The target does not exist, so a check that follows links would see nothing there and take
    // the name as free, while opening it for writing would create the target.
    std::filesystem::create_symlink(s.home / "nowhere.json", models / "dangling.json");
    std::filesystem::create_symlink(s.home / ".env", s.home / "eval_split.json");  // the split's default output
    // A hard link is the same file under a second name and not a symbolic link, so it can only be
    // recognised by comparing the file itself with the app's files. The catalog must already exist
    // for the link to be made.
    std::filesystem::create_hard_link(s.home / "catalog.db", models / "hard.json");
    // Opening a pipe for writing blocks until something reads from it, so a step given this output
    // would hang.
    ASSERT_EQ(::mkfifo((models / "pipe.json").c_str(), 0644), 0);
    const std::filesystem::path app_files[] = {s.home / "labels.jsonl", s.home / "catalog.db", s.home / "config.env",
                                               s.home / ".env"};
    std::vector<std::string> before;
    for (const auto& f : app_files) before.push_back(read_file(f));

    // Each kind of obstacle has its own message. The split case sends no output at all, which
    // shows that the default name is checked like one from the form.
    struct Case {
        std::string body, error;
    } cases[] = {
        {"kind=probe&out=models%2Fbest.json", "`out` must not be a symbolic link: the step would write through it (got `models/best.json`)"},
        {"kind=calibrate&out=models%2Frel.json", "`out` must not be a symbolic link: the step would write through it (got `models/rel.json`)"},
        {"kind=probe&out=models%2Fdangling.json", "`out` must not be a symbolic link: the step would write through it (got `models/dangling.json`)"},
        {"kind=split", "`out` must not be a symbolic link: the step would write through it (got `eval_split.json`)"},
        {"kind=probe&out=models%2Fhard.json", "`out` is one of the app's own files (got `models/hard.json`)"},
        {"kind=probe&out=models%2Fpipe.json", "`out` must be a regular file (got `models/pipe.json`)"},
    };
    for (const auto& c : cases) {
        auto r = s.post("/train/start", c.body);
        EXPECT_EQ(r.status, 400u) << c.body;
        EXPECT_EQ(boost::json::parse(r.body), boost::json::value(boost::json::object{{"code", "BAD_PARAM"}, {"error", c.error}})) << r.body;
        EXPECT_FALSE(s.status().running) << c.body;
        for (std::size_t i = 0; i < before.size(); ++i)
            EXPECT_EQ(read_file(app_files[i]), before[i]) << c.body << " changed " << app_files[i];
    }
    // The dangling link was not followed: writing through it would have created this file.
    EXPECT_FALSE(std::filesystem::exists(s.home / "nowhere.json"));
    // A models folder that is itself a link (the user's own setup) is used.
    std::filesystem::create_directories(s.home / "elsewhere");
    std::filesystem::remove_all(models);
    std::filesystem::create_symlink(s.home / "elsewhere", models);
    // Links are refused for the output file itself, not for the models folder that holds it, so
    // the result ends up in the folder the link points to.
    ASSERT_EQ(s.post("/train/start", "kind=probe&out=models%2Fmine.json").status, 200u);
    EXPECT_TRUE(s.wait_idle().ok);
    EXPECT_TRUE(std::filesystem::exists(s.home / "elsewhere" / "mine.json"));
}

}  // namespace
}  // namespace gf::train::test
