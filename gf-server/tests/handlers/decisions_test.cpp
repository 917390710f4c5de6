/*
 * Follows a user's keep or reject from the form body to the places it has to reach: the run's
 * items and counters, its event stream and the catalog. Most tests build a DecisionRun, post to
 * the single or the bulk route and then inspect the job through on_runtime, the events through an
 * SseClient, or the catalog file through a separate SQLite connection. Event readers connect and
 * use up the snapshot before posting, so that what they read next are the live events. Posts
 * within a test build on each other, so their order matters.
 */
#include "handlers/curator/decisions.hpp"
#include "job_fixture.hpp"
#include "store/items.hpp"
#include "store/scores.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <atomic>
#include <latch>
#include <thread>

namespace gf::handlers::test {
namespace {

namespace json = boost::json;
using curator::ItemStage;

// Only the comma separates, and nothing is trimmed: "a, b" yields " b" with its space, which is a
// different id from "b".
TEST(SplitIds, DropsEmptyPiecesKeepsBlanksAndRepeats) {
    struct Case {
        std::string raw;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {",a,,b,", {"a", "b"}}, {"a, b", {"a", " b"}}, {"a,a", {"a", "a"}}, {",,,", {}}, {"", {}}, {"x", {"x"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_ids(c.raw), c.want) << c.raw;
}

// No run is installed, so a request that passes the id check ends in 409. An empty `id=` counts as
// present and gets that far, while `ids=,,` holds no id at all and is refused with 400. A byte
// that is not valid UTF-8 in `keep` costs the form its id as well, although `id=a` is there.
TEST(ManualDecisions, RefusalsComeBeforeTheJobLookup) {
    CurateServer server;
    struct Case {
        std::string path;
        std::string body;
        unsigned status;
        std::string reply;
    };
    const std::string no_job = R"({"code":"NO_JOB","error":"that run is no longer available - start a new search"})";
    const Case cases[] = {
        {"/curate/decide", "keep=1", 400, R"({"code":"ID_MISSING","error":"missing `id`"})"},
        {"/curate/decide", "id=a&keep=\xFF", 400, R"({"code":"ID_MISSING","error":"missing `id`"})"},
        {"/curate/decide", "id=a", 409, no_job},
        {"/curate/decide", "id=", 409, no_job},
        {"/curate/decide_bulk", "keep=1", 400, R"({"code":"IDS_MISSING","error":"missing `ids`"})"},
        {"/curate/decide_bulk", "ids=,,", 400, R"({"code":"IDS_MISSING","error":"missing `ids`"})"},
        {"/curate/decide_bulk", "ids=a", 409, no_job},
    };
    for (const auto& c : cases) {
        auto r = server.post(c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
        EXPECT_EQ(r.body, c.reply) << c.path << " " << c.body;
    }
}

// A server with one run of three items, shared by the tests below. The counters are set by hand to
// agree with the two classified items, one kept and one rejected; the matched item counts in
// neither.
struct DecisionRun {
    CurateServer server;
    std::shared_ptr<curator::CuratorJob> job = make_job("cat");
    DecisionRun() {
        install(server, job);
        server.on_runtime(put_item(job, "kept", ItemStage::classified, true));
        server.on_runtime(put_item(job, "rejected", ItemStage::classified, false));
        server.on_runtime(put_item(job, "matched", ItemStage::matched, true));
        server.on_runtime(set_counts(job, 1, 1, false));
    }
    curator::RunStats stats() { return server.on_runtime(read_stats(job)); }
    // Dereferences without a check, so the id must be one the run holds.
    curator::JobItem item(const std::string& id) { return *server.on_runtime(read_item(job, id)); }
};

// The steps run on one job and add up, starting from 1 kept and 1 rejected. Rejecting "kept" gives
// 0 and 2, keeping it again gives 1 and 1, then keeping "rejected" gives 2 and 0. A counter moves
// only when a classified item changes sides.
TEST(ManualDecisions, DecideMovesCountersOnceAndMarksTheItem) {
    DecisionRun run;
    struct Step {
        std::string body;
        std::uint64_t kept, rejected;
        std::string id;
        std::optional<std::vector<std::string>> flags;
    };
    using Flags = std::optional<std::vector<std::string>>;
    const Step steps[] = {
        {"id=kept", 0, 2, "kept", Flags{{"manual"}}},             // no keep: reject
        {"id=kept&keep=0", 0, 2, "kept", Flags{{"manual"}}},      // repeated: nothing moves
        {"id=kept&keep=1", 1, 1, "kept", std::nullopt},           // and back
        {"id=kept&keep=true", 1, 1, "kept", std::nullopt},        // already kept
        {"id=rejected&keep=on", 2, 0, "rejected", std::nullopt},  // rejected now kept
        {"id=matched", 2, 0, "matched", Flags{{"manual"}}},       // not classified: no counter
        {"id=kept", 1, 1, "kept", Flags{{"manual"}}},
        {"id=rejected", 0, 2, "rejected", Flags{{"manual"}}},
        {"id=rejected&keep=1", 1, 1, "rejected", std::nullopt},
    };
    for (const auto& s : steps) {
        auto r = run.server.post("/curate/decide", s.body);
        // Stops at the first failure, since later steps expect the counters this one leaves.
        ASSERT_EQ(r.body, R"({"ok":true})") << s.body;
        auto st = run.stats();
        EXPECT_EQ(st.kept, s.kept) << s.body;
        EXPECT_EQ(st.rejected, s.rejected) << s.body;
        auto it = run.item(s.id);
        // Stays set after a keep too: it records that the user decided, while the "manual" flag
        // appears only on a reject.
        EXPECT_TRUE(it.manual) << s.body;
        EXPECT_EQ(it.flags, s.flags) << s.body;
    }
}

TEST(ManualDecisions, CountersNeverGoBelowZero) {
    DecisionRun run;
    // Puts the counters out of step with the items on purpose: "kept" is still a kept item, so
    // rejecting it would take the kept counter from 0 to below zero. It must stay at 0 while
    // rejected rises to 1.
    run.server.on_runtime(set_counts(run.job, 0, 0, true));
    run.server.post("/curate/decide", "id=kept");
    auto st = run.stats();
    EXPECT_EQ(st.kept, 0u);
    EXPECT_EQ(st.rejected, 1u);
    run.server.post("/curate/decide", "id=rejected&keep=1");
    // The repeat finds the item already kept and moves nothing.
    run.server.post("/curate/decide", "id=rejected&keep=1");
    st = run.stats();
    EXPECT_EQ(st.kept, 1u);
    EXPECT_EQ(st.rejected, 0u);
}

TEST(ManualDecisions, EveryIdSendsAnEventAndIsRemembered) {
    DecisionRun run;
    SseClient events(run.server.port(), "/curate/events?job=" + run.job->id);
    auto first = events.next_event();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->event, "status");
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(events.next_event());  // the three items

    // The single route accepts an empty id and sends an event for it.
    EXPECT_EQ(run.server.post("/curate/decide", "id=&job=" + run.job->id).body, R"({"ok":true})");
    // The empty pieces are dropped, leaving "never" and "kept". `updated` counts the ids given, so
    // an id the run does not hold is included, and so is a repeat in the last request.
    EXPECT_EQ(run.server.post("/curate/decide_bulk", "ids=,never,,kept,&keep=1").body, R"({"ok":true,"updated":2})");
    EXPECT_EQ(run.server.post("/curate/decide_bulk", "ids=a, b").body, R"({"ok":true,"updated":2})");
    EXPECT_EQ(run.server.post("/curate/decide_bulk", "ids=rejected,rejected&keep=1").body,
              R"({"ok":true,"updated":2})");

    // One event for each id, in request order. No status comes in between, because this run is not
    // finished.
    const char* want[] = {
        R"({"event":"decision","id":"","keep":false})",       R"({"event":"decision","id":"never","keep":true})",
        R"({"event":"decision","id":"kept","keep":true})",    R"({"event":"decision","id":"a","keep":false})",
        R"({"event":"decision","id":" b","keep":false})",     R"({"event":"decision","id":"rejected","keep":true})",
        R"({"event":"decision","id":"rejected","keep":true})",
    };
    for (const char* w : want) {
        auto ev = events.next_event();
        ASSERT_TRUE(ev) << w;
        EXPECT_EQ(ev->event, "decision");
        EXPECT_EQ(ev->data, w);
    }
    // Twice the same id moves the counters once.
    auto st = run.stats();
    // From 1 and 1, only "rejected" changes sides: "kept" was kept already, and the other ids have
    // no item to count.
    EXPECT_EQ(st.kept, 2u);
    EXPECT_EQ(st.rejected, 0u);
    // An id the run has not seen is kept for when it turns up.
    EXPECT_EQ(run.server.on_runtime(read_manual(run.job, "never")), std::optional<bool>(true));
    EXPECT_EQ(run.server.on_runtime(read_manual(run.job, " b")), std::optional<bool>(false));
    // Remembering a decision does not create an item.
    EXPECT_FALSE(run.server.on_runtime(read_item(run.job, "never")));
}

// Once a run is finished, each request sends its decision events first and then a single status,
// however many ids it names.
TEST(ManualDecisions, AFinishedRunAlsoTellsItsCountersOncePerRequest) {
    DecisionRun run;
    run.server.on_runtime(set_counts(run.job, 1, 1, true));
    SseClient events(run.server.port(), "/curate/events?job=" + run.job->id);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(events.next_event());  // status and the three items

    run.server.post("/curate/decide", "id=kept");
    run.server.post("/curate/decide_bulk", "ids=rejected,kept,matched&keep=1");
    struct Want {
        std::string event;
        std::uint64_t kept = 0, rejected = 0;
    };
    // Rejecting "kept" turns 1 and 1 into 0 and 2. The bulk keep then moves both classified items
    // over, giving 2 and 0; "matched" gets its event but no count.
    const Want want[] = {
        {"decision"}, {"status", 0, 2}, {"decision"}, {"decision"}, {"decision"}, {"status", 2, 0},
    };
    for (const auto& w : want) {
        auto ev = events.next_event();
        ASSERT_TRUE(ev) << w.event;
        ASSERT_EQ(ev->event, w.event) << ev->data;
        if (w.event != "status") continue;
        auto stats = json::parse(ev->data).as_object();
        EXPECT_EQ(stats.at("kept").to_number<std::uint64_t>(), w.kept) << ev->data;
        EXPECT_EQ(stats.at("rejected").to_number<std::uint64_t>(), w.rejected) << ev->data;
        EXPECT_EQ(stats.at("finished"), json::value(true));
    }
}

}  // namespace
}  // namespace gf::handlers::test

namespace gf::handlers::test {
namespace {

// The -1 values mean that no row was found, which keeps a missing decision apart from a stored 0,
// a reject or an automatic one.
struct CatalogDecision {
    int keep = -1;
    int manual = -1;
    std::string reasons;
    std::string run_id;
    bool operator==(const CatalogDecision&) const = default;
};

// Opens its own read-only connection, so it sees what was committed to the file and not what the
// server holds in memory. The lookup ignores the source and reads one row, so ids must be unique
// across sources in these tests.
CatalogDecision catalog_decision(const std::filesystem::path& db_path, const std::string& id) {
    SQLite::Database db(db_path.string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db,
                        "SELECT d.keep, d.manual, d.reasons, d.run_id FROM decisions d JOIN items i ON i.item_id = "
                        "d.item_id WHERE i.source_item_id = ?");
    q.bind(1, id);
    if (!q.executeStep()) return {};
    return {q.getColumn(0).getInt(), q.getColumn(1).getInt(), q.getColumn(2).getString(), q.getColumn(3).getString()};
}

// The decision lookup joins on the items table, so an id needs this row before its decision can be
// found. A failed ASSERT leaves only this helper, not the calling test.
void register_in_catalog(store::Catalog& catalog, const std::string& id) {
    store::FetchedItem f;
    f.source = "kemono";
    f.source_item_id = id;
    f.sha256 = std::string(64, 'a');
    f.local_path = "/cache/" + id + ".jpg";
    ASSERT_TRUE(store::register_item(catalog, f));
}

// The user's keep/reject (and taking it back) reaches the catalog as a
// manual decision of the run, so the library, later runs and a restart
// keep it; the run's own record step never overwrites it.
TEST(ManualDecisions, DecisionsAndTheirUndoReachTheCatalog) {
    DecisionRun run;
    const auto db = run.server.dir / "catalog.db";
    for (const char* id : {"kept", "rejected", "matched"}) register_in_catalog(*run.server.state.catalog, id);
    const auto& run_id = run.job->id;
    struct Step {
        std::string path, body, id;
        CatalogDecision want;
    };
    // Taking a reject back does not delete the row: it becomes a manual keep with empty reasons.
    // The bulk request is sent twice so that each of its two ids gets checked. An id without a
    // catalog item is still answered with 200 but leaves no row.
    const Step steps[] = {
        {"/curate/decide", "id=kept", "kept", {0, 1, "manual", run_id}},
        {"/curate/decide", "id=kept&keep=1", "kept", {1, 1, "", run_id}},  // the undo
        {"/curate/decide_bulk", "ids=rejected,matched&keep=1", "matched", {1, 1, "", run_id}},
        {"/curate/decide_bulk", "ids=rejected,matched&keep=1", "rejected", {1, 1, "", run_id}},
        {"/curate/decide", "id=unknown-to-the-catalog", "unknown-to-the-catalog", {}},
    };
    for (const auto& s : steps) {
        auto r = run.server.post(s.path, s.body);
        EXPECT_EQ(r.status, 200u) << s.body << " " << r.body;
        EXPECT_EQ(catalog_decision(db, s.id), s.want) << s.body;
    }

    // The record step of the same run comes later (or its write lands later):
    // the rule's outcome does not replace the user's.
    store::ItemOutcome automatic;
    automatic.source_item_id = "matched";
    automatic.keep = false;
    automatic.reasons = "vuzaviz<0.70";
    automatic.run_id = run_id;
    // Reports success although the user's row stays as it was, so the return value does not tell
    // whether the outcome was stored.
    ASSERT_TRUE(store::record_outcome(*run.server.state.catalog, automatic));
    // The extra parentheses keep the macro from splitting the braces at their commas.
    EXPECT_EQ(catalog_decision(db, "matched"), (CatalogDecision{1, 1, "", run_id}));
    // A later run decides afresh (its record step honours the manual one itself).
    automatic.run_id = "another-run";
    // The same outcome under another run id does replace the row, and `manual` falls back to 0.
    ASSERT_TRUE(store::record_outcome(*run.server.state.catalog, automatic));
    EXPECT_EQ(catalog_decision(db, "matched"), (CatalogDecision{0, 0, "vuzaviz<0.70", "another-run"}));
}

// A catalog that refuses the write is reported, not answered with "ok".
TEST(ManualDecisions, ACatalogThatRefusesTheDecisionIsReported) {
    DecisionRun run;
    register_in_catalog(*run.server.state.catalog, "kept");
    SQLite::Database other((run.server.dir / "catalog.db").string(), SQLite::OPEN_READWRITE);
    // Triggers are stored in the database file, so they bind the server's connection as well. Both
    // INSERT and UPDATE are covered, so the write fails whichever way it is made, and the text
    // 'refused' must come through in the reply.
    other.exec("CREATE TRIGGER refuse BEFORE UPDATE ON decisions BEGIN SELECT RAISE(ABORT, 'refused'); END");
    other.exec("CREATE TRIGGER refuse_new BEFORE INSERT ON decisions BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto r = run.server.post("/curate/decide", "id=kept");
    EXPECT_EQ(r.status, 500u) << r.body;
    EXPECT_NE(r.body.find("CATALOG_WRITE"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("refused"), std::string::npos) << r.body;
}

// Another program holds the catalog's write lock: the decision is refused
// with the cause while that program still holds it, and the console says so.
TEST(ManualDecisions, ADecisionUnderAForeignLockIsRefusedWithTheCause) {
    DecisionRun run;
    register_in_catalog(*run.server.state.catalog, "kept");
    // Holds the request back until the other thread has the lock; without it the post could win
    // the race and succeed.
    std::latch locked(1);
    std::atomic<bool> answered{false};
    std::thread other([&] {
        SQLite::Database db((run.server.dir / "catalog.db").string(), SQLite::OPEN_READWRITE);
        // IMMEDIATE takes the write lock at once, whereas a plain BEGIN would wait for the first
        // write.
        db.exec("BEGIN IMMEDIATE");
        locked.count_down();
        // Keeps the lock until the reply is in, but for about 60 seconds at most (6000 waits of 10
        // ms), so a server that waits on the lock without limit fails the test and does not hang
        // it.
        for (int i = 0; i < 6000 && !answered; ++i) std::this_thread::sleep_for(10ms);
        db.exec("COMMIT");
    });
    locked.wait();
    ::testing::internal::CaptureStdout();
    auto r = run.server.post("/curate/decide", "id=kept");
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Must come before the join, which would otherwise sit out the rest of that minute.
    answered = true;
    other.join();
    EXPECT_EQ(r.status, 500u) << r.body;
    EXPECT_NE(r.body.find("CATALOG_WRITE"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("locked"), std::string::npos) << r.body;
    // The server runs inside the test process, so its console output lands in the captured stdout.
    EXPECT_NE(out.find("manual decision not saved in the catalog"), std::string::npos) << out;
}

}  // namespace
}  // namespace gf::handlers::test
