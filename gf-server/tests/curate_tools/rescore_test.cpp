/*
 * Re-decides the items of a run through POST /curate/rescore and checks the reply, the items, the
 * stored settings and the events sent to subscribers. The tests fill a job by hand with items
 * whose component scores are known, post a form and read the job back. Items and settings are read
 * and written through on_runtime, on the server's own runtime. A re-score also stores its settings
 * in the run, so later requests in a test build on earlier ones.
 */
#include "tools_fixture.hpp"

#include <map>
#include <set>

namespace gf::handlers::test {
namespace {

namespace json = boost::json;
using curator::ItemStage;

// `stored` is the score left by the run; `probe` and `heuristic` are the parts a re-score blends
// anew. With `kept` false the item starts with the flag vuzaviz<0.70.
curator::JobItem scored(std::string id, std::optional<float> probe, std::optional<float> heuristic,
                        std::optional<float> stored, bool kept) {
    curator::JobItem it = classified_item(std::move(id), stored, kept);
    it.scores.probe = probe;
    it.scores.heuristic = heuristic;
    return it;
}

struct RescoreRun {
    CurateServer server;
    std::shared_ptr<curator::CuratorJob> job;

    explicit RescoreRun(curator::CurateParams params = {}, ServerOptions opts = {})
        : server(std::move(opts)), job(make_job("cat", std::move(params))) {
        install(server, job);
    }
    void put(curator::JobItem it) { server.on_runtime(put_job_item(job, std::move(it))); }
    curator::JobItem item(const std::string& id) { return *server.on_runtime(read_item(job, id)); }
    curator::DecisionSettings settings() { return server.on_runtime(read_settings(job)); }
};

TEST(Rescore, RedecidesClassifiedItemsAndTellsSubscribers) {
    RescoreRun run;
    run.put(scored("p", 0.9f, 0.5f, 0.2f, false));             // blends to 0.84: now kept
    run.put(scored("h", std::nullopt, 0.65f, 0.9f, true));     // heuristic alone: 0.65, rejected, in the review band
    run.put(scored("n", std::nullopt, std::nullopt, 0.95f, true));  // no component: the stored score stays
    auto dup = scored("dup", 0.9f, std::nullopt, 0.9f, false);  // rejected by the run as a near-duplicate
    // No dup_of is set here, so the re-score drops this flag and goes by the score of 0.9 alone,
    // which keeps the item.
    dup.flags = std::vector<std::string>{"near-duplicate"};
    run.put(dup);
    auto manual = scored("m", std::nullopt, 0.99f, 0.99f, false);
    // A decision made by hand outranks the score: even 0.99 leaves the item rejected, with its
    // flag and score unchanged.
    manual.manual = true;
    manual.flags = std::vector<std::string>{"manual"};
    run.put(manual);
    auto pending = scored("d", std::nullopt, 0.1f, std::nullopt, true);
    pending.stage = ItemStage::downloaded;
    run.put(pending);
    // h and n start as kept and p, dup and m as rejected, hence 2 and 3; d is not classified and
    // counts as neither.
    run.server.on_runtime(set_counts(run.job, 2, 3, false));

    // Subscribing first and draining the opening events makes the next event read below the first
    // one the re-score sends.
    SseClient reader(run.server.port(), "/curate/events?job=" + run.job->id);
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(reader.next_event());  // status snapshot and six items

    auto r = run.server.post("/curate/rescore", "");
    EXPECT_EQ(r.status, 200u);
    // p, h and dup change sides. That leaves p, n and dup kept and h and m rejected; h alone is
    // close enough to the threshold to need review.
    EXPECT_EQ(r.body, R"({"changed":3,"kept":3,"needs_review":1,"ok":true,"rejected":2})");

    std::set<std::string> flips;
    for (int i = 0; i < 3; ++i) {
        auto ev = reader.next_event();
        ASSERT_TRUE(ev);
        ASSERT_EQ(ev->event, "decision");
        auto v = json::parse(ev->data).as_object();
        flips.insert(std::string(v.at("id").as_string()) + (v.at("keep").as_bool() ? "+" : "-"));
    }
    EXPECT_EQ(flips, (std::set<std::string>{"p+", "h-", "dup+"}));
    auto status = reader.next_event();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->event, "status");
    EXPECT_EQ(status->data, R"({"event":"status","fetched_pages":0,"source_items":0,"matched":0,"downloaded":0,)"
                            R"("classified":5,"kept":3,"rejected":2,"errors":0,"from_cache":0,"scores_from_cache":0,)"
                            R"("finished":false})");

    auto p = run.item("p");
    // 0.85 x 0.9 + 0.15 x 0.5 = 0.765 + 0.075 = 0.84, above the threshold of 0.70.
    EXPECT_FLOAT_EQ(*p.scores.vuzaviz_score, 0.84f);
    EXPECT_TRUE(p.kept());
    auto h = run.item("h");
    EXPECT_FLOAT_EQ(*h.scores.vuzaviz_score, 0.65f);
    EXPECT_EQ(h.flags, (std::vector<std::string>{"vuzaviz<0.70"}));
    EXPECT_TRUE(h.needs_review);
    EXPECT_FLOAT_EQ(*run.item("n").scores.vuzaviz_score, 0.95f);
    EXPECT_TRUE(run.item("dup").kept());
    EXPECT_EQ(run.item("m").flags, (std::vector<std::string>{"manual"}));
    EXPECT_FLOAT_EQ(*run.item("m").scores.vuzaviz_score, 0.99f);
    EXPECT_FALSE(run.item("d").scores.vuzaviz_score);  // not classified: untouched

    // A lower threshold flips the heuristic-only item back; only that one is announced.
    auto r2 = run.server.post("/curate/rescore", "vuzaviz_threshold=0.6&job=" + run.job->id);
    // 0.65 is 0.05 away from the new 0.60 just as it was from 0.70, so h is now kept but still
    // needs review. m is the one left rejected.
    EXPECT_EQ(r2.body, R"({"changed":1,"kept":4,"needs_review":1,"ok":true,"rejected":1})");
    auto ev = reader.next_event();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->data, R"({"event":"decision","id":"h","keep":true})");
    EXPECT_EQ(run.settings().vuzaviz_threshold, 0.6f);
    EXPECT_EQ(run.server.on_runtime(read_stats(run.job)).kept, 4u);
}

// The near-duplicate test is no part of the rule: a re-score keeps its
// reason on the item, rejected or kept, in the table and for a reload.
TEST(Rescore, NearDuplicatesKeepTheirReason) {
    RescoreRun run;
    auto low = scored("low-dup", 0.2f, std::nullopt, 0.2f, false);
    low.dup_of = "orig";
    low.flags = std::vector<std::string>{"vuzaviz<0.70", "dup-of:orig"};
    run.put(low);
    auto high = scored("high-dup", 0.9f, std::nullopt, 0.9f, true);
    high.dup_of = "orig";
    run.put(high);
    auto r = run.server.post("/curate/rescore", "vuzaviz_threshold=0.5");
    EXPECT_EQ(r.body, R"({"changed":0,"kept":1,"needs_review":0,"ok":true,"rejected":1})");
    // 0.2 fails both thresholds, so nothing counts as changed, yet the flag is rewritten to name
    // the new limit.
    EXPECT_EQ(run.item("low-dup").flags, (std::vector<std::string>{"vuzaviz<0.50", "dup-of:orig"}));
    EXPECT_TRUE(run.item("high-dup").kept());
    SseClient reader(run.server.port(), "/curate/events?job=" + run.job->id);
    ASSERT_TRUE(reader.next_event());
    std::map<std::string, json::value> flags;
    for (int i = 0; i < 2; ++i) {
        auto ev = reader.next_event();
        ASSERT_TRUE(ev);
        auto v = json::parse(ev->data).as_object();
        flags[std::string(v.at("id").as_string())] = v.at("flags");
    }
    EXPECT_EQ(flags["low-dup"], json::parse(R"(["vuzaviz<0.50","dup-of:orig"])"));
    // high-dup was stored without flags and is kept; the reason in its event comes from dup_of.
    EXPECT_EQ(flags["high-dup"], json::parse(R"(["dup-of:orig"])"));
}

TEST(Rescore, FormFieldsFallBackToTheRunExceptKeepUnscored) {
    curator::CurateParams params;
    params.decision.allow_nsfw = true;
    params.decision.keep_unscored = true;
    params.decision.review_band = 0.25f;
    RescoreRun run(params);
    auto explicit_item = scored("x", 0.9f, std::nullopt, 0.9f, true);
    explicit_item.class_result.rating = "explicit";
    run.put(explicit_item);

    // `abc` is no number, so the run's 0.85 stays; the two encoded blanks before 0.3 are skipped.
    // keep_unscored is missing and becomes false although the run had true, while the missing
    // allow_nsfw keeps the run's value.
    EXPECT_EQ(run.server.post("/curate/rescore", "probe_weight=abc&review_band=%20%200.3").status, 200u);
    auto s = run.settings();
    EXPECT_TRUE(s.allow_nsfw);
    EXPECT_FALSE(s.keep_unscored);
    EXPECT_EQ(s.probe_weight, 0.85f);
    EXPECT_EQ(s.review_band, 0.3f);
    EXPECT_TRUE(run.item("x").kept());

    auto off = run.server.post("/curate/rescore", "allow_nsfw=0");
    // The rating now rejects x. Its score of 0.9 still lies within the stored band of 0.3 around
    // 0.70, so it is also up for review.
    EXPECT_EQ(off.body, R"({"changed":1,"kept":0,"needs_review":1,"ok":true,"rejected":1})");
    EXPECT_EQ(run.item("x").flags, (std::vector<std::string>{"nsfw"}));
    EXPECT_FALSE(run.settings().allow_nsfw);

    // A body that is not UTF-8 is an empty form: the settings stay.
    EXPECT_EQ(run.server.post("/curate/rescore", "allow_nsfw=1&\xFF").status, 200u);
    EXPECT_FALSE(run.settings().allow_nsfw);
}

TEST(Rescore, WeightsAreClampedInTheBlend) {
    RescoreRun run;
    auto region = scored("r", 0.8f, std::nullopt, std::nullopt, true);
    region.scores.region_score = 0.2f;
    region.scores.region_coverage = 0.5f;
    run.put(region);
    run.put(scored("p", 0.9f, 0.5f, std::nullopt, true));
    auto low_cover = scored("c", 0.8f, std::nullopt, std::nullopt, true);
    low_cover.scores.region_score = 0.0f;
    low_cover.scores.region_coverage = 0.05f;  // below the minimum: the region is ignored
    run.put(low_cover);

    // Both weights are cut to 1: r takes the region score alone and p the probe alone. Uncut, p
    // would be 2 x 0.9 - 1 x 0.5 = 1.3. c keeps 0.8, where a region in use would have pulled it to
    // 0.
    run.server.post("/curate/rescore", "region_weight=1.5&probe_weight=2");
    EXPECT_FLOAT_EQ(*run.item("r").scores.vuzaviz_score, 0.2f);
    EXPECT_FLOAT_EQ(*run.item("p").scores.vuzaviz_score, 0.9f);
    EXPECT_FLOAT_EQ(*run.item("c").scores.vuzaviz_score, 0.8f);
    run.server.post("/curate/rescore", "region_weight=-0.5&probe_weight=0.85");
    // -0.5 is raised to 0, so the region drops out and the probe's 0.8 remains.
    EXPECT_FLOAT_EQ(*run.item("r").scores.vuzaviz_score, 0.8f);
    EXPECT_FLOAT_EQ(*run.item("p").scores.vuzaviz_score, 0.84f);
}

TEST(Rescore, UnscoredItemsFollowTheWorkerState) {
    auto unscored = [] { return scored("u", std::nullopt, std::nullopt, std::nullopt, true); };
    {
        // A run that does not classify expects no scores.
        curator::CurateParams params;
        params.classify = false;
        RescoreRun run(params);
        run.put(unscored());
        EXPECT_EQ(run.server.post("/curate/rescore", "").body,
                  R"({"changed":0,"kept":1,"needs_review":0,"ok":true,"rejected":0})");
    }
    {
        // This run does classify and no worker has failed to start, so the flag names the missing
        // score itself.
        RescoreRun run;
        run.put(unscored());
        run.server.post("/curate/rescore", "");
        EXPECT_EQ(run.item("u").flags, (std::vector<std::string>{"unscored"}));
    }
    {
        // A worker that failed to start is down: unscored items wait for review.
        gf::test::TempDir dir("gf-rescore-worker");
        gf::test::write_file(dir / "dies.py", "import sys\nsys.exit(3)\n");
        RescoreRun run({}, with_worker(make_test_worker(python3, dir / "dies.py", dir.path())));
        // Only the server holds the worker, so it goes with the server's runtime.
        const auto& worker = run.server.state.curator->worker;
        // The start has to be tried and fail first, because a worker that has not been started yet
        // still counts as available.
        auto warm = run.server.on_runtime(worker->warm_up());
        ASSERT_FALSE(warm);
        ASSERT_FALSE(run.server.on_runtime(worker->is_available()));
        run.put(unscored());
        EXPECT_EQ(run.server.post("/curate/rescore", "keep_unscored=1").body,
                  R"({"changed":0,"kept":1,"needs_review":1,"ok":true,"rejected":0})");
        run.server.post("/curate/rescore", "keep_unscored=0");
        EXPECT_EQ(run.item("u").flags, (std::vector<std::string>{"unscored-worker-down"}));
    }
}

TEST(Rescore, UnknownRunIsRefused) {
    CurateServer server;
    const std::string no_job = R"({"code":"NO_JOB","error":"that run is no longer available - start a new search"})";
    // In the other tests an empty form falls back on the installed run; this server has none, so
    // it is refused just like an unknown id.
    for (std::string body : {"", "job=nosuch"}) {
        auto r = server.post("/curate/rescore", body);
        EXPECT_EQ(r.status, 409u) << body;
        EXPECT_EQ(r.body, no_job);
    }
}

}  // namespace
}  // namespace gf::handlers::test
