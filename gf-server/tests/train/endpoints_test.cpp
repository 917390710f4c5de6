// The training endpoints over real HTTP: status, the event stream with
// replay, the page, and the shutdown cleanup.
#include "../sse_client.hpp"
#include "train_fixture.hpp"

#include "app/cleanup.hpp"
#include "app/startup.hpp"
#include "handlers/train/events.hpp"
#include "pages/render.hpp"

#include <algorithm>

namespace gf::train::test {
namespace {

using gf::test::write_file;

// The text carries the number that the push is about to assign, so a test can derive the text from
// the id: after 150 lines the next one is "l151". This holds as long as nothing else pushes to the
// log meanwhile.
void push_lines(TrainState& t, int n) {
    for (int i = 0; i < n; ++i) {
        std::string text = "l";
        text += std::to_string(t.log.seq() + 1);
        push_train_log(t, "stdout", std::move(text));
    }
}

TEST(TrainStatusEndpoint, JoinsLabelsSplitCatalogAndJob) {
    TrainServer s;
    // Five files are mentioned. For e.png the later null replaces the label, and d.png has a label
    // that is not counted, so the total is 3: one petrified, one partial, one normal.
    write_file(s.home / "labels.jsonl",
               R"({"file":"a.png","label":"petrified","ts":1})" "\n"
               R"({"file":"b.png","label":"partial","ts":1})" "\n"
               R"({"file":"c.png","label":"normal","ts":1})" "\n"
               R"({"file":"d.png","label":"something","ts":1})" "\n"
               R"({"file":"e.png","label":"petrified","ts":1})" "\n"
               R"({"file":"e.png","label":null,"ts":2})" "\n");
    // Only a.png and e.png exist as regular files. b.png is a directory and does not count as an
    // image, which with c.png and d.png makes "missing":3.
    write_file(s.state.cache_dir / "a.png", "img");
    write_file(s.state.cache_dir / "e.png", "img");
    std::filesystem::create_directories(s.state.cache_dir / "b.png");
    write_file(s.home / "eval_split.json", R"({"test":["a","b","c"],"meta":{"seed":1},"train":[]})");

    auto reply = s.get("/train/status?ignored=1");
    ASSERT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    std::string labels_file = (s.home / "labels.jsonl").string();
    EXPECT_EQ(reply.body,
              R"({"active_probe":null,"cache_dir":")" + s.state.cache_dir.string() +
                  R"(","catalog":{"decided":0,"embeddings":0,"items":0,"kept":0,"scored":0,"tags":0},)"
                  R"("eval_split":{"meta":{"seed":1},"n_test":3},"job":{"command":null,"exit_code":null,)"
                  R"("finished":null,"kind":null,"label":null,"ok":null,"running":false,"started":null,)"
                  R"("stopped":false,"summary":null},"labels":{"cleared":1,"mentioned":5,"missing":3,)"
                  R"("normal":1,"partial":1,"petrified":1,"total":3},"labels_file":")" +
                  labels_file + R"(","live_model":null})");

    // JSON that parses but has the wrong shape still gives an object, with null for what is
    // unusable: a "test" of 5 gives a null count, an empty array gives 0. Text that is not valid
    // JSON, starts with a byte-order mark, holds invalid UTF-8 or is absent gives null for the
    // whole entry.
    struct Case {
        std::optional<std::string> file;
        std::string eval_split;
    } cases[] = {
        {R"({"test":5})", R"({"meta":null,"n_test":null})"},
        {R"([1,2])", R"({"meta":null,"n_test":null})"},
        {R"({"meta":[1],"test":[]})", R"({"meta":[1],"n_test":0})"},
        {"{not json", "null"},
        {"\xef\xbb\xbf{}", "null"},
        {"\"\xff\"", "null"},
        {std::nullopt, "null"},
    };
    for (const auto& c : cases) {
        if (c.file) write_file(s.home / "eval_split.json", *c.file);
        else std::filesystem::remove(s.home / "eval_split.json");
        // The same server is asked again after each change of the file, so the split must be read
        // afresh and not kept from an earlier request.
        auto split = s.get_json("/train/status").at("eval_split");
        EXPECT_EQ(split, boost::json::parse(c.eval_split)) << c.eval_split;
    }
}

TEST(TrainEventsEndpoint, ReplaysTheRingThenGoesLive) {
    TrainServer s;
    push_lines(*s.state.train, 150);
    SseClient sse(s.port(), "/train/events");
    EXPECT_EQ(sse.head().status, 200u);
    EXPECT_EQ(sse.head().header("content-type"), "text/event-stream");
    EXPECT_EQ(sse.head().header("cache-control"), "no-cache");
    // The replayed frames are compared byte for byte, because the browser depends on the id line
    // to know where to resume after a lost connection.
    for (int i = 1; i <= 150; ++i) {
        auto m = sse.next_event();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->raw, "event: line\nid: " + std::to_string(i) + "\ndata: {\"seq\":" + std::to_string(i) +
                              ",\"stream\":\"stdout\",\"text\":\"l" + std::to_string(i) + "\"}");
    }
    push_lines(*s.state.train, 1);
    // Start and done are sent straight to the subscribers and bypass the log. They have no
    // sequence number, so their frames have no id line and leave the client's last event id at
    // 151.
    s.state.train->events.send(TrainStart{"Train detector"});
    s.state.train->events.send(TrainDone{false, std::nullopt, true});
    auto live = sse.next_event();
    ASSERT_TRUE(live);
    EXPECT_EQ(live->id, "151");
    auto start = sse.next_event();
    ASSERT_TRUE(start);
    EXPECT_EQ(start->raw, "event: start\ndata: {\"event\":\"start\",\"label\":\"Train detector\"}");
    auto done = sse.next_event();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->raw, "event: done\ndata: {\"event\":\"done\",\"ok\":false,\"code\":null,\"stopped\":true}");
}

TEST(TrainEventsEndpoint, LastEventIdDecidesWhatIsReplayed) {
    TrainServer s;
    auto& t = *s.state.train;
    push_lines(t, 100);
    // Clearing empties the ring but does not restart the numbering, so the next 50 lines continue
    // at 101.
    t.log.clear();
    push_lines(t, 50);  // the ring holds 101..150

    {
        // Spaces around the number and a leading plus are accepted: " +120 " is read as 120, and
        // the replay starts at 121.
        SseClient sse(s.port(), "/train/events", {{"Last-Event-ID", " +120 "}});
        for (int i = 121; i <= 150; ++i) {
            auto m = sse.next_event();
            ASSERT_TRUE(m);
            EXPECT_EQ(m->id, std::to_string(i));
        }
        push_lines(t, 1);
        auto live = sse.next_event();
        ASSERT_TRUE(live);
        EXPECT_EQ(live->id, "151");
    }
    {
        // Older than the ring: all of it, without a notice of the gap.
        SseClient sse(s.port(), "/train/events", {{"last-event-id", "7"}});
        auto first = sse.next_event();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->id, "101");
    }
    {
        // Ahead of every line (a client of an earlier server run): nothing
        // until the numbers pass it.
        SseClient sse(s.port(), "/train/events", {{"last-event-id", "153"}});
        push_lines(t, 3);  // 152..154
        auto m = sse.next_event();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->id, "154");
    }
    {
        // "1e3" is not taken as a number, so the header counts as absent and the whole ring is
        // replayed. Read as 1000, it would have held back all the lines here.
        SseClient sse(s.port(), "/train/events", {{"last-event-id", "1e3"}});
        auto first = sse.next_event();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->id, "101");
    }
}

TEST(TrainEventsEndpoint, KeepAliveAfterSilence) {
    TrainServerOptions opts;
    opts.keep_alive = std::chrono::milliseconds(100);
    TrainServer s(opts);
    SseClient sse(s.port(), "/train/events");
    auto m = sse.next();
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->keep_alive);
    // In an event stream a line that starts with a colon is a comment, which a browser's
    // EventSource ignores, so the keep-alive does not reach the page's handlers.
    EXPECT_EQ(m->raw, ":");
}

// A connection too slow for the output: the lost events become one notice
// and the stream goes on with the oldest event still held.
TEST(TrainEventsEndpoint, LagBecomesASkipNotice) {
    TrainServer s;
    auto& t = *s.state.train;
    push_lines(t, 2);
    http::Request req;
    // The handler is called directly and not over HTTP, so the test holds a reply whose stream
    // nobody reads yet. The two lines pushed before it are the replay. What is pushed next piles
    // up in the subscription.
    auto reply = s.on_runtime(handlers::train_events(s.state, req));
    push_lines(t, train_event_capacity + 10);

    auto stream = std::get<http::EventStream>(std::move(reply.body));
    // Writes are batched: the events are read from the joined writes.
    std::string wire = s.on_runtime(
        [](http::EventProducer producer) -> asio::awaitable<std::string> {
            auto ex = co_await asio::this_coro::executor;
            auto ch = std::make_shared<http::SseChannel>(ex, 8);
            asio::co_spawn(ex, producer(http::EventSink(ch)), asio::detached);
            std::string got;
            // A line event takes four line feeds and the notice, having no id, takes three. The
            // first four events need 4 + 4 + 3 + 4 = 15, so with 20 they are complete whatever way
            // the writes were batched.
            while (std::count(got.begin(), got.end(), '\n') < 20) {
                auto op = ch->async_receive(asio::use_awaitable);
                got += co_await std::move(op);
            }
            // The producer runs detached and has no end of its own here; closing the channel is
            // how it learns that its reader is gone.
            ch->close();
            co_return got;
        }(stream.producer));
    std::vector<std::string> events;
    // Events end with a blank line. Each piece keeps its two line feeds, so the comparisons below
    // also cover the terminator.
    for (std::size_t at = 0; events.size() < 4;) {
        auto end = wire.find("\n\n", at);
        ASSERT_NE(end, std::string::npos);
        events.push_back(wire.substr(at, end + 2 - at));
        at = end + 2;
    }
    EXPECT_EQ(events[0], "event: line\nid: 1\ndata: {\"seq\":1,\"stream\":\"stdout\",\"text\":\"l1\"}\n\n");
    // The 13 characters reach just into the second line: its "i" shows that this event still has
    // an id, which the notice after it does not.
    EXPECT_EQ(events[1].substr(0, 13), "event: line\ni");
    EXPECT_EQ(events[2], "event: line\ndata: {\"stream\":\"stderr\",\"text\":\"\xe2\x80\xa6 10 line(s) skipped (output too fast)\"}\n\n");
    // The ids jump from 2 to 13, which matches the 10 lines the notice reports.
    EXPECT_EQ(events[3], "event: line\nid: 13\ndata: {\"seq\":13,\"stream\":\"stdout\",\"text\":\"l13\"}\n\n");
}

// Lines that are already waiting go out together, in few large writes, as
// on the curate stream: one write per line is what made a local client fall
// behind a fast step and lose lines.
TEST(TrainEventsEndpoint, WaitingLinesGoOutInBatchedWrites) {
    TrainServer s;
    auto& t = *s.state.train;
    http::Request req;
    auto reply = s.on_runtime(handlers::train_events(s.state, req));
    constexpr int lines = 3000;  // within the channel's capacity: no lag
    push_lines(t, lines);
    auto stream = std::get<http::EventStream>(std::move(reply.body));
    auto writes = s.on_runtime(
        [](http::EventProducer producer) -> asio::awaitable<std::vector<std::string>> {
            auto ex = co_await asio::this_coro::executor;
            auto ch = std::make_shared<http::SseChannel>(ex, 8);
            asio::co_spawn(ex, producer(http::EventSink(ch)), asio::detached);
            std::vector<std::string> got;
            std::size_t events = 0;
            // Events are counted, not writes, since one write may hold many events. The search
            // continues after each blank line found, so no separator is counted twice.
            while (events < lines) {
                auto op = ch->async_receive(asio::use_awaitable);
                got.push_back(co_await std::move(op));
                for (auto at = got.back().find("\n\n"); at != std::string::npos; at = got.back().find("\n\n", at + 2))
                    ++events;
            }
            ch->close();
            co_return got;
        }(stream.producer));
    std::string wire;
    for (const auto& w : writes) wire += w;
    // The joined writes must hold each line once and in order. The counter starts at 1 and is
    // raised after each event, so it ends at 3001.
    std::uint64_t expected = 1;
    for (std::size_t at = 0; at < wire.size();) {
        auto end = wire.find("\n\n", at);
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(wire.substr(at, end - at),
                  "event: line\nid: " + std::to_string(expected) + "\ndata: {\"seq\":" + std::to_string(expected) +
                      ",\"stream\":\"stdout\",\"text\":\"l" + std::to_string(expected) + "\"}");
        ++expected;
        at = end + 2;
    }
    EXPECT_EQ(expected, lines + 1u);
    // Ten writes for 3000 events means at least 300 events per write on average.
    EXPECT_LE(writes.size(), 10u);
}

TEST(TrainEventsEndpoint, LiveFilterDropsLinesAlreadyReplayed) {
    using handlers::training::train_live_event;
    EXPECT_FALSE(train_live_event(TrainLine{150, "stdout", "x"}, 150));
    auto line = train_live_event(TrainLine{151, "stderr", ""}, 150);
    ASSERT_TRUE(line);
    EXPECT_EQ(http::format_sse(*line), "event: line\nid: 151\ndata: {\"seq\":151,\"stream\":\"stderr\",\"text\":\"\"}\n\n");
    auto start = train_live_event(TrainStart{"Test accuracy"}, 1000);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->event, "start");
    EXPECT_FALSE(start->id);
}

TEST(TrainPage, RendersTheConstantPage) {
    TrainServer s;
    auto reply = s.get("/train");
    ASSERT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header("content-type"), "text/html; charset=utf-8");
    const std::string& html = reply.body;
    EXPECT_NE(html.find("<title>Train AI Filter - Gleanfold</title>"), std::string::npos);
    // Each position must lie beyond the one before it, so this checks the order of the steps on
    // the page and not just their presence.
    std::size_t last = 0;
    for (auto kind : {"split", "probe", "eval", "blend", "calibrate"}) {
        auto at = html.find(std::string("data-kind=\"") + kind + "\"");
        ASSERT_NE(at, std::string::npos) << kind;
        EXPECT_GT(at, last) << kind;
        last = at;
    }
    for (auto id : {"inv", "balance", "inv-note", "steps", "step-hint", "opts-probe", "opts-eval", "p_out", "p_blend",
                    "p_partial", "p_pos", "p_neg", "p_cap", "e_probe", "e_thr_wrap", "e_thr", "e_prec", "run", "stop",
                    "runstate", "cmd", "livemodel", "results-empty", "results", "curve-wrap", "curve",
                    "curve-legend", "curve-cap", "sweep-hint", "sweep-wrap", "sweep", "apply-wrap", "apply-model",
                    "apply-thr", "log", "toasts"})
        EXPECT_NE(html.find(std::string("id=\"") + id + "\""), std::string::npos) << id;
    EXPECT_NE(html.find("<script type=\"module\" src=\"/assets/train.js?v="), std::string::npos);
    // The script is read from the embedded files and not from the page, which only links to a
    // module. This ties the address the browser subscribes to to the endpoint tested above.
    auto status = gf::pages::embedded_file("assets/train-actions.js");
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("new EventSource('/train/events')"), std::string::npos);
    // A remaining "{{" would be a template placeholder that was not filled in.
    EXPECT_EQ(html.find("{{"), std::string::npos);
}

TEST(TrainCleanup, ShutdownCleanupStopsARunningStep) {
    TrainServer s;
    s.script("train_clip_probe.py", "import time\nprint('up', flush=True)\ntime.sleep(120)\n");
    ASSERT_EQ(s.post("/train/start", "kind=probe").status, 200u);
    // The printed line proves that the child is running before the cleanup begins. Its sleep of
    // 120 seconds is there so that the step ends through the cleanup and not by itself.
    s.wait_lines([](const auto& l) { return !l.empty(); });
    // The step list is the application's own, so this also checks that stopping the training is
    // part of it.
    auto steps = app::cleanup_steps(s.state, nullptr);
    bool finished = s.on_runtime(app::run_cleanup(std::move(steps)));
    EXPECT_TRUE(finished);
    auto done = s.wait_idle();
    EXPECT_TRUE(done.stopped);
    EXPECT_EQ(done.exit_code, 1);
}

}  // namespace
}  // namespace gf::train::test
