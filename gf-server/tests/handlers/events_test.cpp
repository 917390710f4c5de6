#include "job_fixture.hpp"

namespace gf::handlers::test {
namespace {

namespace json = boost::json;
using curator::ItemStage;

const std::string zero_status =
    R"({"fetched_pages":0,"source_items":0,"matched":0,"downloaded":0,"classified":0,"kept":0,"rejected":0,)"
    R"("errors":0,"from_cache":0,"scores_from_cache":0,"finished":false})";

ServerOptions quick_keep_alive() {
    ServerOptions o;
    o.keep_alive = std::chrono::milliseconds(200);
    return o;
}

TEST(JobEvents, UnknownJobGetsOneZeroStatusThenOnlyKeepAlives) {
    CurateServer server(quick_keep_alive());
    auto other = make_job("cat");
    const std::vector<std::string> targets = {"/curate/events", "/curate/events?job=", "/curate/events?job",
                                              "/curate/events?job=nosuch"};
    for (const auto& target : targets) {
        if (target.ends_with("nosuch")) install(server, other);  // an active run does not stand in for an unknown id
        SseClient reader(server.port(), target);
        EXPECT_EQ(reader.head().status, 200u);
        EXPECT_EQ(reader.head().header("content-type"), "text/event-stream");
        EXPECT_EQ(reader.head().header("cache-control"), "no-cache");
        auto first = reader.next();
        ASSERT_TRUE(first) << target;
        EXPECT_EQ(first->event, "status");
        EXPECT_EQ(first->data, zero_status) << target;
        for (int i = 0; i < 2; ++i) {
            auto m = reader.next();
            ASSERT_TRUE(m) << target;
            EXPECT_TRUE(m->keep_alive) << target << " " << m->data;
        }
    }
}

TEST(JobEvents, SnapshotThenLiveEventsInOrder) {
    CurateServer server(quick_keep_alive());
    auto job = make_job("cat");
    install(server, job);
    server.on_runtime(put_item(job, "kemono:a", ItemStage::classified, false));
    server.on_runtime(put_item(job, "kemono:b", ItemStage::downloaded, true));
    server.on_runtime(set_counts(job, 0, 1, false));

    // Selecting by id, first pair wins, the active run stands in for an empty id.
    for (const std::string& target : {"/curate/events?job=" + job->id + "&job=nosuch", std::string("/curate/events")}) {
        SseClient reader(server.port(), target);
        auto status = reader.next_event();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->event, "status");
        EXPECT_TRUE(status->data.starts_with(R"({"event":"status","fetched_pages":0,)")) << status->data;
        EXPECT_NE(status->data.find(R"("rejected":1)"), std::string::npos);
        std::map<std::string, json::object> items;
        for (int i = 0; i < 2; ++i) {
            auto ev = reader.next_event();
            ASSERT_TRUE(ev);
            EXPECT_EQ(ev->event, "item");
            auto v = json::parse(ev->data).as_object();
            items[std::string(v.at("id").as_string())] = v;
        }
        ASSERT_EQ(items.size(), 2u);
        EXPECT_EQ(items["kemono:a"].at("stage"), "classified");
        EXPECT_EQ(items["kemono:a"].at("keep"), false);
        EXPECT_EQ(items["kemono:a"].at("flags"), json::parse(R"(["low_score"])"));
        EXPECT_EQ(items["kemono:b"].at("stage"), "downloaded");
        EXPECT_EQ(items["kemono:b"].at("keep"), true);
        EXPECT_EQ(items["kemono:b"].at("worker_available"), true);
    }

    SseClient reader(server.port(), "/curate/events?job=" + job->id);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(reader.next_event());
    curator::RunStats done_stats;
    done_stats.finished = true;
    done_stats.kept = 4;
    curator::ItemEvent item;
    item.id = "kemono:c";
    const std::vector<curator::JobEvent> live = {
        item,
        curator::DecisionEvent{"kemono:c", true},
        curator::StatusEvent{done_stats},
        curator::LogEvent{"warn", "line\nbreak"},
        curator::JobErrorEvent{"boom"},
        curator::DoneEvent{done_stats},
        curator::DecisionEvent{"kemono:a", false},  // decisions still arrive after done
    };
    for (const auto& e : live) job->send(e);
    for (const auto& e : live) {
        auto ev = reader.next_event();
        ASSERT_TRUE(ev);
        auto want = curator::job_event_to_sse(e);
        EXPECT_EQ(ev->event, want.event);
        std::string joined = want.data;
        joined.erase(std::remove(joined.begin(), joined.end(), '\n'), joined.end());
        EXPECT_EQ(ev->data, joined);
    }
    // Silence then brings keep-alives; the stream stays open.
    auto ka = reader.next();
    ASSERT_TRUE(ka);
    EXPECT_TRUE(ka->keep_alive);
}

TEST(JobEvents, ALaggingReaderGetsOneResyncAndContinuesInOrder) {
    CurateServer server;
    auto job = make_job("cat");
    install(server, job);
    SseClient reader(server.port(), "/curate/events?job=" + job->id);
    ASSERT_TRUE(reader.next_event());  // the snapshot status

    // Far more than socket buffers and the 8192-event ring can hold while the
    // reader is not reading.
    constexpr int total = 30000;
    const std::string pad(1000, 'x');
    for (int i = 0; i < total; ++i) job->send(curator::LogEvent{"info", std::to_string(i) + " " + pad});

    int expected = 0;
    int resyncs = 0;
    std::uint64_t skipped = 0;
    while (expected < total) {
        auto ev = reader.next_event();
        ASSERT_TRUE(ev) << "stream ended at " << expected;
        if (ev->event == "resync") {
            auto v = json::parse(ev->data).as_object();
            ASSERT_EQ(v.begin()->key(), "event");
            skipped = v.at("skipped").to_number<std::uint64_t>();
            expected += static_cast<int>(skipped);
            ++resyncs;
            continue;
        }
        ASSERT_EQ(ev->event, "log");
        std::string msg(json::parse(ev->data).at("message").as_string());
        ASSERT_EQ(std::stoi(std::string(msg.substr(0, msg.find(' ')))), expected);
        ++expected;
    }
    EXPECT_EQ(expected, total);
    EXPECT_GE(resyncs, 1);
    EXPECT_GT(skipped, 0u);
}

TEST(JobEvents, AClosedChannelEndsTheStream) {
    CurateServer server;
    auto job = make_job("cat");
    install(server, job);
    SseClient reader(server.port(), "/curate/events?job=" + job->id);
    ASSERT_TRUE(reader.next_event());
    job->events.close();
    EXPECT_FALSE(reader.next_event());
}

}  // namespace
}  // namespace gf::handlers::test
