/*
 * Checks the stop, active and jobs routes and the list of runs behind them. Each test starts its
 * own CurateServer, puts hand-made runs in with install and changes them through on_runtime, so no
 * real search has to run. The outcome is then read over HTTP or from the job object, which the
 * test shares with the server. Installing a run makes it the active one and cancels the one before
 * it.
 */
#include "job_fixture.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace gf::handlers::test {
namespace {

namespace json = boost::json;

TEST(JobControl, NoRunYet) {
    CurateServer server;
    EXPECT_EQ(server.post("/curate/stop", "").body, R"({"stopped":null})");
    EXPECT_EQ(server.get("/curate/active").body, R"({"active":false})");
    EXPECT_EQ(server.get("/curate/jobs").body, R"({"jobs":[]})");
}

// Settings held as floats are written as doubles, so 0.85 shows as 0.8500000238418579 while 0.5,
// exact in binary, stays 0.5. The text is compared whole, which also fixes the alphabetical order
// of the keys.
TEST(JobControl, ActiveShowsSettingsWidenedAndSortedKeys) {
    CurateServer server;
    curator::CurateParams params;
    params.max_pages = 3;
    params.max_items = 40;
    params.decision.allow_nsfw = true;
    auto job = make_job("cat", params);
    install(server, job);
    auto body = server.get("/curate/active").body;
    EXPECT_EQ(body, R"({"active":true,"config":{"allow_nsfw":true,"classify":true,"max_items":40,"max_pages":3,)"
                    R"("min_aesthetic":0.0,"probe_weight":0.8500000238418579,"region_weight":0.5,)"
                    R"("review_band":0.10000000149011612,"vuzaviz_threshold":0.699999988079071},)"
                    R"("dork":"cat","finished":false,"id":")" +
                        job->id +
                        R"(","stats":{"classified":0,"downloaded":0,"errors":0,"fetched_pages":0,"finished":false,)"
                        R"("from_cache":0,"kept":0,"matched":0,"rejected":0,"scores_from_cache":0,"source_items":0}})");
}

TEST(JobControl, StopCancelsButKeepsTheRunActive) {
    CurateServer server;
    auto job = make_job("cat");
    install(server, job);
    // Stopping twice gives the same answer, and the body is ignored.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(server.post_json("/curate/stop", "ignored=1"), json::parse(R"({"stopped":")" + job->id + "\"}"));
    EXPECT_TRUE(job->is_cancelled());
    auto active = server.get_json("/curate/active").as_object();
    EXPECT_EQ(active.at("active"), true);
    EXPECT_EQ(active.at("id"), json::value(job->id));
    // Even a finished run stays the active one, and stop still names it.
    server.on_runtime(set_counts(job, 0, 0, true));
    EXPECT_EQ(server.get_json("/curate/active").at("finished"), true);
    EXPECT_EQ(server.post_json("/curate/stop", "").at("stopped"), json::value(job->id));
}

TEST(JobRegistry, KeepsTheNewestEightNewestFirst) {
    CurateServer server;
    std::vector<std::shared_ptr<curator::CuratorJob>> jobs;
    for (int i = 0; i < 9; ++i) {
        // Finishes the previous run first, so that age alone decides what is dropped: of q0 to q8,
        // q0 goes and the list reads q8 down to q1.
        if (!jobs.empty()) server.on_runtime(set_counts(jobs.back(), 0, 0, true));
        jobs.push_back(make_job("q" + std::to_string(i)));
        install(server, jobs.back());
    }
    auto list = server.get_json("/curate/jobs").at("jobs").as_array();
    ASSERT_EQ(list.size(), 8u);
    for (std::size_t k = 0; k < 8; ++k) {
        EXPECT_EQ(list[k].at("id"), json::value(jobs[8 - k]->id)) << k;
        EXPECT_EQ(list[k].at("dork"), json::value("q" + std::to_string(8 - k)));
        EXPECT_EQ(list[k].at("active"), k == 0);
    }
    // The oldest is gone from every lookup by id.
    auto gone = server.post("/curate/decide", "id=x&job=" + jobs[0]->id);
    EXPECT_EQ(gone.status, 409u);
    EXPECT_EQ(gone.body, R"({"code":"NO_JOB","error":"that run is no longer available - start a new search"})");
}

TEST(JobRegistry, ReplacementCancelsTheDisplacedRunAndSparesItWhileGoing) {
    CurateServer server;
    std::vector<std::shared_ptr<curator::CuratorJob>> jobs;
    // Eight runs that never finish: each new one pushes out the oldest, except
    // the one it just displaced.
    for (int i = 0; i < 10; ++i) {
        jobs.push_back(make_job("r" + std::to_string(i)));
        install(server, jobs.back());
    }
    // Covers r0 to r8, including the runs already pushed out of the list; r9, the last one
    // installed, is checked on its own.
    for (std::size_t i = 0; i + 1 < jobs.size(); ++i) EXPECT_TRUE(jobs[i]->is_cancelled()) << i;
    EXPECT_FALSE(jobs.back()->is_cancelled());
    auto list = server.get_json("/curate/jobs").at("jobs").as_array();
    ASSERT_EQ(list.size(), 8u);
    EXPECT_EQ(list[0].at("id"), json::value(jobs[9]->id));
    EXPECT_EQ(list[1].at("id"), json::value(jobs[8]->id));
}

// The && operator runs both installs concurrently and waits for both. The arguments are taken by
// value so that they live in the coroutine frame until then.
asio::awaitable<void> install_many(std::shared_ptr<curator::Curator> curator,
                                   std::vector<std::shared_ptr<curator::CuratorJob>> jobs) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto both = install_job(curator, jobs[0]) && install_job(curator, jobs[1]);
    co_await std::move(both);
}

TEST(JobRegistry, TwoStartsAtOnceLeaveExactlyOneRunGoing) {
    // The two installs may interleave differently each time, hence several rounds with a fresh
    // server.
    for (int round = 0; round < 5; ++round) {
        CurateServer server;
        std::vector<std::shared_ptr<curator::CuratorJob>> jobs{make_job("a"), make_job("b")};
        server.on_runtime(install_many(server.state.curator, jobs));
        auto active = server.get_json("/curate/active").at("id").as_string();
        int going = 0;
        for (auto& j : jobs) {
            if (!j->is_cancelled()) {
                ++going;
                // The survivor must also be the run reported as active; a count of one alone would
                // not show that.
                EXPECT_EQ(std::string(active), j->id);
            }
        }
        EXPECT_EQ(going, 1) << "round " << round;
    }
}

}  // namespace
}  // namespace gf::handlers::test
