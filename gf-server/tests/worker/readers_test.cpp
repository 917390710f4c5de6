// What the readers make of the worker's two output streams.
#include "worker_fixture.hpp"

namespace gf::worker::test {
namespace {

// The special lines go out before the ready line and the 61 numbered ones after it, so the early
// lines are checked in the log while the tail holds only the newest 60.
TEST_F(WorkerTest, StderrLinesAndTheTail) {
    auto w = make_worker(script("chatty.py", R"PY(
err = sys.stderr.buffer
err.write(b"a\r\nb\n")
err.write(b"p1\rp2\rp3\n")
err.write(b"y" * 10000 + b"\n")
err.write(b"z" * 8191 + "é".encode() + b"\n")  # the cut falls inside the character
err.write(b"    \n")
err.write(b"  x  \n")
err.write(b"bad \xff byte\n")
err.write(b"esc \x1b[31m red\n")
err.flush()
send({"id": "__ready__"})
for i in range(1, 62):
    err.write(b"line %d\n" % i)
err.write(b"   ")  # unterminated, blank remainder
err.flush()
serve(lambda req: {"id": req["id"]})
)PY"));
    run([](PyWorker& w) -> asio::awaitable<void> {
        co_await w.warm_up();
        // Closing stdin ends the script, so every stderr byte arrives.
        co_await w.shutdown_worker();
        // The unterminated remainder can become a line only at the end of the stream, so an empty
        // last entry shows that the reader has taken in everything before it.
        co_await eventually([&] { return !w.stderr_tail().empty() && w.stderr_tail().back().empty(); });
    }(*w));
    auto tail = w->stderr_tail();
    ASSERT_EQ(tail.size(), 60u);
    EXPECT_EQ(tail.front(), "line 3");  // 72 lines were kept in all: the oldest went
    EXPECT_EQ(tail[58], "line 61");
    EXPECT_EQ(tail.back(), "");  // the blank remainder at the end of the stream
    std::string log = logs.text();
    // Each needle runs from the level to the newline and so matches a whole logged line: leading
    // spaces stay, trailing ones go, and a lone carriage return also ends a line.
    for (const char* line : {"a\n", "b\n", "p1\n", "p2\n", "p3\n", "  x\n", "bad \xEF\xBF\xBD byte\n", "esc \\u{1b}[31m red\n"})
        EXPECT_NE(log.find(std::string(" INFO ") + line), std::string::npos) << line;
    EXPECT_NE(log.find(" INFO " + std::string(8192, 'y') + "\n"), std::string::npos);
    // The é takes two bytes, which makes 8193 in all. The cut at 8192 keeps only its first byte,
    // and that is logged as the replacement character.
    EXPECT_NE(log.find(" INFO " + std::string(8191, 'z') + "\xEF\xBF\xBD\n"), std::string::npos);
    EXPECT_EQ(log.find(std::string(8193, 'y')), std::string::npos);
    EXPECT_EQ(log.find(" INFO     \n"), std::string::npos);  // a blank line is not logged
}

TEST_F(WorkerTest, OnlyStrictProtocolLinesCount) {
    auto w = make_worker(script("noisy.py", R"PY(
raw("loading model...\n")
raw("clear \x00 the \x1b[2J screen\n")
raw("\n   \n")
send({"id": "__ready__", "provenance": {"clip_id": "noisy"}})
def answer(req):
    i = req["id"]
    if i == "late":
        time.sleep(1.5)
        return {"id": i}
    raw("not json at all\n")
    raw('{"id": "%s", "scores": null}\n' % i)
    raw('{"id": "%s", "class": {"subjects": 2.5}}\n' % i)
    raw('{"id": "%s", "phash": "1", "phash": "2"}\n' % i)
    raw('{"id": "%s"} {"id": "%s"}\n' % (i, i))
    with out_lock:
        sys.stdout.buffer.write(b'{"id": "%s", "error": "\xff"}\n' % i.encode())
        sys.stdout.buffer.write(b'{"id": "' + b"x" * (17 << 20) + b'"}\n')
        sys.stdout.flush()
    raw('{"id": "nobody-asked"}\n')
    raw('  {"id": "%s", "scores": {"aesthetic": 7}, "class": {}, "unknown": [1]}  \r\n' % i)
    return None
serve(answer)
)PY"));
    auto limits_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(w->classify_timeout());
    ASSERT_EQ(limits_timeout, 60000ms);
    run([](PyWorker& w) -> asio::awaitable<void> {
        // Five of the malformed lines carry the id of this very request, so accepting one would
        // complete it with the wrong result. The score of 7 comes from the last line, which shows
        // that outer blanks, a CRLF ending and unknown keys are tolerated.
        auto r = co_await w.classify("item:1", "/x");
        EXPECT_TRUE(r);
        // The ASSERT macros use a plain return, which a coroutine does not allow, so the result is
        // guarded by hand.
        if (r) {
            EXPECT_EQ(r->output.scores.aesthetic, 7.0f);
            EXPECT_FALSE(r->output.error);
            EXPECT_EQ(r->model_version, "noisy|none|-1.000");
        }
        EXPECT_EQ((co_await w.status()).state, WorkerState::Up);  // bad lines did not end the reader
        co_await w.shutdown_worker();
    }(*w));
    std::string log = logs.text();
    EXPECT_NE(log.find("non-protocol worker stdout error="), std::string::npos);
    EXPECT_NE(log.find("raw=loading model..."), std::string::npos);
    EXPECT_NE(log.find("raw=not json at all"), std::string::npos);
    EXPECT_NE(log.find("raw={\"id\": \"item:1\"} {\"id\": \"item:1\"}"), std::string::npos);
    EXPECT_NE(log.find("error=line is not valid UTF-8 raw={\"id\": \"item:1\", \"error\": \"\xEF\xBF\xBD\"}"),
              std::string::npos);
    // The run of x alone is 17 × 1048576 = 17825792 bytes, over the limit of 16777216.
    EXPECT_NE(log.find("error=line longer than 16 MiB, dropped raw={\"id\": \"xxx"), std::string::npos);
    EXPECT_NE(log.find("result with no pending receiver (late?) id=nobody-asked"), std::string::npos);
    // The worker's bytes reach the console escaped, as its stderr lines do.
    EXPECT_NE(log.find("raw=clear \\u{0} the \\u{1b}[2J screen"), std::string::npos);
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    // The argument is a char because a C string would end at the NUL and could not be searched
    // for.
    EXPECT_EQ(log.find('\0'), std::string::npos);
    // Two lines come before the ready line and seven during the request: plain text, null scores,
    // a fractional count, a repeated key, two objects on one line, invalid UTF-8 and the oversized
    // line. The unasked id is valid protocol and is not counted.
    EXPECT_EQ(logs.count("non-protocol worker stdout"), 9u);  // blank lines are skipped silently
}

TEST_F(WorkerTest, LateResultIsDroppedAndDoesNotResetTheCount) {
    auto limits = fast_limits();
    // The reply leaves one second after the request, so it misses this limit by about 600 ms. The
    // 1200 ms pause below covers that gap.
    limits.classify_timeout = 400ms;
    auto w = make_worker(script("late.py", R"PY(
send({"id": "__ready__"})
def answer(req):
    if req["id"].startswith("late"):
        threading.Timer(1.0, lambda: send({"id": req["id"]})).start()
        return None
    return {"id": req["id"]}
serve(answer)
)PY"),
                         limits);
    run([](PyWorker& w) -> asio::awaitable<void> {
        EXPECT_FALSE(co_await w.classify("late:1", "/x"));
        EXPECT_EQ(w.classify_timeouts(), 1u);
        co_await pause(1200ms);  // the result arrives with nobody waiting
        EXPECT_EQ(w.classify_timeouts(), 1u);
        EXPECT_TRUE(co_await w.classify("now", "/x"));
        EXPECT_EQ(w.classify_timeouts(), 0u);
        co_await w.shutdown_worker();
    }(*w));
    // The 400 ms limit is printed in whole seconds, hence 0s.
    EXPECT_TRUE(logs.contains("classify timed out (0s) id=late:1"));
    EXPECT_TRUE(logs.contains("result with no pending receiver (late?) id=late:1"));
}

}  // namespace
}  // namespace gf::worker::test
