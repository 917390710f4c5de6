// Branch planning: qualifier words, warnings, dropped and repeated branches.
#include "curator/pipeline/planning.hpp"

#include "stub_source.hpp"

#include "gf/dork/parse.hpp"

#include <gtest/gtest.h>

namespace gf::curator {
namespace {

using client::SearchQuery;

// A query string is parsed and handed to plan_branches, which turns the OR arms into search
// queries and reports what it left out as warnings. The tests compare those queries, the exact
// warning texts and the count of branches lost to the cap. Calls that name no source share one
// static stub, so a test needing special capabilities must pass its own. The cap defaults to 8,
// the number that appears in the expected warning.
BranchPlan plan(std::string_view q, std::uint64_t cap = 8, const client::Source* src = nullptr) {
    static test::StubSource stub;
    auto parsed = dork::parse_dork(q);
    EXPECT_TRUE(parsed) << q;
    return plan_branches(*parsed, src ? *src : stub, cap);
}

// Gives the queries as text so that a failed comparison is readable. A query with no source set
// shows as source:default.
std::vector<std::string> described(const BranchPlan& p) {
    std::vector<std::string> out;
    for (auto& b : p.branches) out.push_back(client::describe_query(b));
    return out;
}

TEST(PlanBranches, QualifierWords) {
    // Bad qualifier values are ignored without a warning. 4294967295 is the largest 32-bit count
    // and is kept; one more, a negative number or "5k" leaves minfav unset. A creator splits at
    // its first colon, so x:y:z gives "x" and "y:z", and abc alone gets an empty first part. An
    // empty since: is stored as an empty string, which differs from unset.
    struct Case {
        const char* query;
        SearchQuery want;
    } cases[] = {
        {"statue", {.tag = "statue"}},
        {"minfav:5 statue", {.tag = "statue", .minfav = 5}},
        {"minfav:4294967295 statue", {.tag = "statue", .minfav = 4294967295u}},
        {"minfav:4294967296 minfav:-5 minfav:5k statue", {.tag = "statue"}},
        {"creator:abc", {.creator = client::CreatorScope{"", "abc"}}},
        {"creator:x:y:z", {.creator = client::CreatorScope{"x", "y:z"}}},
        {"creator:", {.creator = client::CreatorScope{"", ""}}},
        {"since: statue", {.tag = "statue", .since = ""}},
        {"sort:popular sort:weird statue", {.tag = "statue"}},
        {"sort:oldest statue", {.tag = "statue", .sort = client::SortOrder::Oldest}},
        {"match:exact match:x statue", {.tag = "statue"}},
        {"match:text statue", {.tag = "statue", .match_mode = client::MatchMode::Text}},
        {"source:kemono statue", {.tag = "statue", .source = "kemono"}},
        {"text:big statue", {.text = "big", .tag = "statue"}},
    };
    for (auto& c : cases) {
        auto p = plan(c.query);
        ASSERT_EQ(p.branches.size(), 1u) << c.query;
        // The whole query is compared, so a field the row does not name must still have its
        // default.
        EXPECT_EQ(p.branches[0], c.want) << c.query << " gave " << client::describe_query(p.branches[0]);
        EXPECT_TRUE(p.warnings.empty()) << c.query;
    }
}

TEST(PlanBranches, SecondTagIsMatchedLocally) {
    auto p = plan("statue genshin marble");
    ASSERT_EQ(p.branches.size(), 1u);
    EXPECT_EQ(p.branches[0].tag, "statue");
    ASSERT_EQ(p.warnings.size(), 1u);
    // A prefix check, because the warning may continue after this text.
    EXPECT_TRUE(p.warnings[0].starts_with(
        "branch `statue genshin marble`: these APIs accept one tag per query, so only `statue` is sent to the "
        "server; `genshin`, `marble` are then matched locally"))
        << p.warnings[0];
}

// An arm made of negations alone gives the server nothing to filter by. Standing alone it is
// accepted as a scan of the whole feed; next to an arm with a filter it is dropped with a warning.
TEST(PlanBranches, NotOnlyArmsAreDropped) {
    auto single = plan("-photo");
    ASSERT_EQ(single.branches.size(), 1u);
    EXPECT_EQ(single.branches[0], SearchQuery{});
    EXPECT_TRUE(single.warnings.empty());

    auto two = plan("statue | -photo");
    EXPECT_EQ(described(two), (std::vector<std::string>{"source:default tag:statue"}));
    ASSERT_EQ(two.warnings.size(), 1u);
    EXPECT_EQ(two.warnings[0],
              "branch `` pushes no filter (a NOT-only OR arm scans the whole feed) \u2014 dropped. Did you mean to "
              "AND it, e.g. `\u2026 -photo` instead of `\u2026 | -photo`?");

    // Both arms are dropped and warned about, yet one empty query remains, so the plan still has
    // something to run.
    auto both = plan("-photo | -sketch");
    ASSERT_EQ(both.branches.size(), 1u);
    EXPECT_EQ(both.branches[0], SearchQuery{});
    EXPECT_EQ(both.warnings.size(), 2u);
}

TEST(PlanBranches, RepeatsAndTheCap) {
    EXPECT_EQ(plan("statue | statue").branches.size(), 1u);
    // The client's query key tells minimum-favourite counts apart.
    auto minfav = plan("(statue minfav:3) | (statue minfav:9)");
    EXPECT_EQ(minfav.branches.size(), 2u) << ::testing::PrintToString(described(minfav));
    EXPECT_TRUE(minfav.warnings.empty());

    auto ten = plan("a1 | a2 | a3 | a4 | a5 | a6 | a7 | a8 | a9 | a10");
    EXPECT_EQ(ten.branches.size(), 8u);
    EXPECT_EQ(ten.dropped_branches, 2u);
    ASSERT_EQ(ten.warnings.size(), 1u);
    EXPECT_EQ(ten.warnings[0], "2 OR branch(es) dropped by MAX_OR_BRANCHES=8 \u2014 raise the cap or narrow the dork");

    // Repeats are removed before the cap applies and do not count as dropped: ten arms hold nine
    // distinct ones, eight are kept and one is lost. Capping first would report two.
    auto repeat = plan("a1 | a2 | a1 | a4 | a5 | a6 | a7 | a8 | a9 | a10");
    EXPECT_EQ(repeat.branches.size(), 8u);
    EXPECT_EQ(repeat.dropped_branches, 1u);
}

TEST(PlanBranches, TextOnASourceWithoutTextSearch) {
    test::StubSource src;
    // The first flag turns free-text search off for this source name; the stub is looked up by the
    // source: qualifier of the branch.
    src.caps["pixiv"] = {false, true};
    auto p = plan("source:pixiv text:cat statue", 8, &src);
    ASSERT_EQ(p.branches.size(), 1u);
    EXPECT_FALSE(p.branches[0].text);
    EXPECT_EQ(p.branches[0].tag, "statue");
    ASSERT_EQ(p.warnings.size(), 1u);
    EXPECT_EQ(p.warnings[0],
              "branch `source:pixiv text:cat statue`: this source does not support free-text search; `text:` ignored");

    // Once its text is ignored, the first arm holds just a source, which does not count as a
    // filter, so the arm is dropped as well. That makes two warnings for one arm.
    auto only_text = plan("(source:pixiv text:cat) | statue", 8, &src);
    EXPECT_EQ(described(only_text), (std::vector<std::string>{"source:default tag:statue"}));
    EXPECT_EQ(only_text.warnings.size(), 2u);
}

}  // namespace
}  // namespace gf::curator
