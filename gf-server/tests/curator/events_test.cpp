// Wire form of job events and run statistics.
#include "curator/pipeline/events.hpp"
#include "curator/pipeline/run_stats.hpp"

#include "core/json_text.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace gf::curator {
namespace {

// Each test builds a value in memory, serialises it and compares the result with literal JSON, so
// renaming, reordering or dropping a checked key shows up here. Run statistics go through
// serialize_run_stats directly and again inside job_event_to_sse, which yields an event name plus
// a JSON data string. Small events are compared whole. The long item event is probed by its
// opening and a few fragments that span neighbouring keys, which pins their order too.
TEST(RunStatsJson, BothKeyOrders) {
    RunStats s;
    s.fetched_pages = 2;
    s.scores_from_cache = 7;
    EXPECT_EQ(serialize_run_stats(s),
              "{\"fetched_pages\":2,\"source_items\":0,\"matched\":0,\"downloaded\":0,\"classified\":0,\"kept\":0,"
              "\"rejected\":0,\"errors\":0,\"from_cache\":0,\"scores_from_cache\":7,\"finished\":false}");
    EXPECT_EQ(core::to_sorted_json(run_stats_to_value(RunStats{})),
              "{\"classified\":0,\"downloaded\":0,\"errors\":0,\"fetched_pages\":0,\"finished\":false,"
              "\"from_cache\":0,\"kept\":0,\"matched\":0,\"rejected\":0,\"scores_from_cache\":0,\"source_items\":0}");
}

TEST(JobEventJson, SmallVariants) {
    // The SSE name and the "event" key inside the data can differ: JobErrorEvent goes out as
    // job_error but carries "error". Branch and page are left out of a log event when unset, yet
    // branch 0 is written, so presence decides and not a non-zero value.
    struct Case {
        JobEvent event;
        const char* name;
        const char* data;
    } cases[] = {
        {DecisionEvent{"kemono:a", true}, "decision", R"({"event":"decision","id":"kemono:a","keep":true})"},
        {LogEvent{"warn", "say \"hi\"\n"}, "log", R"({"event":"log","level":"warn","message":"say \"hi\"\n"})"},
        {LogEvent{"error", "search 1, page 2 failed: 500", 0, 1}, "log",
         R"({"event":"log","level":"error","message":"search 1, page 2 failed: 500","branch":0,"page":1})"},
        {ResyncEvent{42}, "resync", R"({"event":"resync","skipped":42})"},
        {JobErrorEvent{"unknown source"}, "job_error", R"({"event":"error","message":"unknown source"})"},
    };
    for (auto& c : cases) {
        auto sse = job_event_to_sse(c.event);
        EXPECT_EQ(sse.event, c.name);
        EXPECT_EQ(sse.data, c.data);
    }
    RunStats done;
    done.finished = true;
    auto d = job_event_to_sse(DoneEvent{done});
    EXPECT_EQ(d.event, "done");
    EXPECT_EQ(d.data, "{\"event\":\"done\",\"stats\":" + serialize_run_stats(done) + "}");
    // A status event spreads the statistics beside its "event" key, whereas a done event nests
    // them under "stats".
    auto st = job_event_to_sse(StatusEvent{done});
    EXPECT_TRUE(st.data.starts_with("{\"event\":\"status\",\"fetched_pages\":0,")) << st.data;
    EXPECT_NE(st.data.find("\"finished\":true}"), std::string::npos);
}

TEST(JobEventJson, ItemEventKeepsEveryKey) {
    ItemEvent e;
    e.id = "kemono:x:1";
    e.stage = ItemStage::classified;
    // Tags and meta keys are given out of order on purpose; both must come out sorted.
    e.category_tags = {"b", "a", "c"};
    e.meta["z"] = 1;
    e.meta["a"] = "x";
    // JSON has no NaN, so this score must be written as null, just like an absent one. The 0.7f
    // below must print as 0.7, without the extra digits of a float widened to double.
    e.scores.vuzaviz_score = std::numeric_limits<float>::quiet_NaN();
    e.scores.probe = 0.7f;
    auto data = job_event_to_sse(e).data;
    EXPECT_TRUE(data.starts_with(R"({"event":"item","id":"kemono:x:1","stage":"classified","url":null,)")) << data;
    EXPECT_NE(data.find(R"("category_tags":["a","b","c"],"meta":{"a":"x","z":1},"class":{"color_mode":null,)"),
              std::string::npos);
    EXPECT_NE(data.find(R"("scores":{"aesthetic":null,"vuzaviz_score":null,"vuzaviz_clip":null,"vuzaviz_probe":0.7,)"),
              std::string::npos);
    EXPECT_NE(data.find(R"("phash":null,"keep":false,"flags":[],"needs_review":false,"worker_available":false,"no_image":null})"),
              std::string::npos);
    EXPECT_NE(data.find("\"stone_material_conf\":null}"), std::string::npos);
}

}  // namespace
}  // namespace gf::curator
