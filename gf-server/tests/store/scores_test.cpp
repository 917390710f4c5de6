/*
 * Checks how one item's outcome is spread over its scores, hash, tags and decision, and how
 * cached_scores and prior_decision read it back. Items are registered first, because an outcome
 * finds its item by source id. Scores are then looked up by the item's content and the model
 * version, so items with equal bytes share them. Most tests drop what record_outcome returns and
 * look at the tables instead.
 */
#include "catalog_fixture.hpp"
#include "store/scores.hpp"

#include <gtest/gtest.h>

namespace gf::store::test {
namespace {

// Builds an outcome with every part filled. The scores are sums of powers of two, so they survive
// the trip through float and database exactly, and they all differ, so two swapped columns would
// show.
ItemOutcome full_outcome(const std::string& id, const std::string& model) {
    ItemOutcome o;
    o.source_item_id = id;
    o.model_version = model;
    o.store_scores = true;
    o.scores.vuzaviz_score = 0.75f;
    o.scores.probe = 0.5f;
    o.scores.clip = 0.25f;
    o.scores.heuristic = 0.125f;
    o.scores.region_score = 0.625f;
    o.scores.region_coverage = 0.375f;
    o.scores.region_json = R"([{"x":1}])";
    o.scores.domain = "Sculpture";
    o.scores.domain_conf = 0.875f;
    o.scores.components_json = R"({"a":0.5,"b":1})";
    o.phash = "ffee";
    o.materials = {{"Marble", 0.9}, {"basalt", 0.4}};
    o.keep = true;
    o.reasons = "";
    o.run_id = "run-1";
    o.scores.aesthetic = 6.5f;
    o.scores.stone_material_conf = 0.0625f;
    o.scores.class_json = R"({"is_photo":true,"rating":"general"})";
    o.scores.materials_json = R"([{"name":"marble","score":0.9}])";
    return o;
}

TEST_F(CatalogTest, CacheHitReproducesEveryStoredField) {
    add_item("k:1", "same-bytes");
    add_item("k:2", "same-bytes");
    // Only k:1 gets an outcome, so a hit for k:2 can come only through the content they share.
    record_outcome(*catalog, full_outcome("k:1", "m1"));

    auto hit = cached_scores(*catalog, "k:2", "m1");  // another item with identical content
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->scores.vuzaviz_score, 0.75);
    EXPECT_EQ(hit->scores.probe, 0.5);
    EXPECT_EQ(hit->scores.clip, 0.25);
    EXPECT_EQ(hit->scores.heuristic, 0.125);
    EXPECT_EQ(hit->scores.region_score, 0.625);
    EXPECT_EQ(hit->scores.region_coverage, 0.375);
    EXPECT_EQ(hit->scores.region_json, R"([{"x":1}])");
    EXPECT_EQ(hit->scores.domain, "Sculpture");
    EXPECT_EQ(hit->scores.domain_conf, 0.875);
    EXPECT_EQ(hit->scores.components_json, R"({"a":0.5,"b":1})");
    EXPECT_EQ(hit->phash, "ffee");  // the first item's hash
    EXPECT_EQ(hit->scores.aesthetic, 6.5);
    EXPECT_EQ(hit->scores.stone_material_conf, 0.0625);
    EXPECT_EQ(hit->scores.class_json, R"({"is_photo":true,"rating":"general"})");
    EXPECT_EQ(hit->scores.materials_json, R"([{"name":"marble","score":0.9}])");
}

TEST_F(CatalogTest, CacheMisses) {
    add_item("k:1", "bytes");
    add_item("k:3", "other-bytes");
    record_outcome(*catalog, full_outcome("k:1", "m1"));
    // Registered with a hash that is then cleared by SQL, which leaves an item with no content to
    // match.
    FetchedItem no_sha{.source = "k", .source_item_id = "k:nosha", .sha256 = "x", .local_path = "/p"};
    register_item(*catalog, no_sha);
    exec("UPDATE items SET sha256 = NULL WHERE source_item_id = 'k:nosha'");

    struct Case {
        const char* id;
        const char* model;
    };
    // Each case breaks one condition of a hit: another model, an unknown item, an item without a
    // hash, and content that was never scored.
    for (auto c : {Case{"k:1", "m2"}, Case{"k:404", "m1"}, Case{"k:nosha", "m1"}, Case{"k:3", "m1"}}) {
        SCOPED_TRACE(std::string(c.id) + " " + c.model);
        EXPECT_FALSE(cached_scores(*catalog, c.id, c.model));
    }
    exec("UPDATE scores SET region_json = x'00'");  // a blob is no text: the lookup fails quietly
    // This pair has a stored row for the right model, so the miss comes from the blob alone.
    EXPECT_FALSE(cached_scores(*catalog, "k:1", "m1"));
}

TEST_F(CatalogTest, RowWithoutScoresAndInvalidJsonComesBackAsStored) {
    add_item("k:1", "b");
    // store_scores makes a row even though no score is set, so the lookup must hit and still show
    // the four scores as unset.
    ItemOutcome o{.source_item_id = "k:1", .model_version = "m", .store_scores = true};
    o.scores.region_json = "not json";
    o.scores.components_json = "{broken";
    record_outcome(*catalog, o);
    auto hit = cached_scores(*catalog, "k:1", "m");
    ASSERT_TRUE(hit);
    EXPECT_FALSE(hit->scores.vuzaviz_score || hit->scores.probe || hit->scores.clip || hit->scores.heuristic);
    // The JSON fields are carried as plain text; neither writing nor reading rejects what doesn't
    // parse.
    EXPECT_EQ(hit->scores.region_json, "not json");
    EXPECT_EQ(hit->scores.components_json, "{broken");
}

TEST_F(CatalogTest, OutcomeWithoutScoresStillWritesTagsAndDecision) {
    auto id = add_item("k:1", "b");
    record_outcome(*catalog, full_outcome("k:1", "m1"));
    // Same item and model as before, but with store_scores off. The score and hash given here
    // differ from the stored ones, so a write that ignored the flag would show.
    ItemOutcome o{.source_item_id = "k:1", .model_version = "m1", .store_scores = false,
                  .scores = {{.vuzaviz_score = 0.1f, .domain = "Painting"}}, .phash = "0000", .materials = {{"granite", 0.3}}, .keep = false,
                  .manual = false, .reasons = "nsfw,low score", .run_id = "run-2"};
    record_outcome(*catalog, o);
    EXPECT_EQ(scalar("SELECT vuzaviz_score FROM scores"), "0.75");  // untouched
    EXPECT_EQ(scalar("SELECT phash FROM items"), "ffee");
    // Tags are replaced kind by kind: painting takes the place of sculpture, granite that of
    // marble and basalt. The domain is in lower case here, though it was given with a capital.
    EXPECT_EQ(tags_of(id), (std::vector<std::pair<std::string, std::string>>{
                               {"painting", "domain"}, {"granite", "material"}}));
    // The flags are joined as text, so keep 0 and manual 0 read "00".
    EXPECT_EQ(scalar("SELECT keep || manual || '|' || reasons || '|' || run_id FROM decisions"),
              "00|nsfw,low score|run-2");
    EXPECT_EQ(count("SELECT COUNT(*) FROM decisions"), 1);
}

TEST_F(CatalogTest, EmptyMaterialsKeepEarlierOnesAndUpsertsReplace) {
    auto id = add_item("k:1", "b");
    record_outcome(*catalog, full_outcome("k:1", "m1"));
    // Brings another model, a single score and no materials, to show which parts are replaced and
    // which are kept.
    ItemOutcome second{.source_item_id = "k:1", .model_version = "m2", .store_scores = true, .scores = {{.clip = 0.5f}},
                       .keep = true, .manual = true, .reasons = "", .run_id = "r"};
    record_outcome(*catalog, second);
    // The row for m2 takes the place of the one for m1. Columns the new outcome leaves unset
    // become NULL and don't keep their old values.
    EXPECT_EQ(count("SELECT COUNT(*) FROM scores"), 1);
    EXPECT_EQ(scalar("SELECT model_version || '|' || clip || '|' || COALESCE(vuzaviz_score, 'null') FROM scores"),
              "m2|0.5|null");
    EXPECT_EQ(scalar("SELECT COALESCE(class_json, 'null') FROM scores"), "null");
    // Marble and basalt remain: an empty list means no news about materials, not that there are
    // none.
    EXPECT_EQ(count("SELECT COUNT(*) FROM tags WHERE item_id=" + std::to_string(id) + " AND kind='material'"), 2);
    EXPECT_EQ(scalar("SELECT reasons FROM decisions"), "");  // empty text, not NULL
    EXPECT_EQ(scalar("SELECT manual FROM decisions"), "1");
}

// The outcome has something for each of the three tables, so a part written without an item would
// be counted.
TEST_F(CatalogTest, OutcomeForUnknownItemWritesNothing) {
    record_outcome(*catalog, full_outcome("k:ghost", "m1"));
    for (const char* table : {"scores", "decisions", "tags"})
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
}

TEST_F(CatalogTest, PriorDecisionReadsKeepAndManual) {
    add_item("k:1", "b");
    auto none = prior_decision(*catalog, "k:1");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    // An item without a decision and an unknown item give the same answer: success with nothing in
    // it.
    auto unknown = prior_decision(*catalog, "k:404");
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(*unknown);

    ItemOutcome o{.source_item_id = "k:1", .keep = true, .manual = false, .run_id = "r"};
    record_outcome(*catalog, o);
    auto d = prior_decision(*catalog, "k:1");
    ASSERT_TRUE(d && *d);
    EXPECT_TRUE((*d)->keep);
    EXPECT_FALSE((*d)->manual);

    // SQLite keeps text it can't turn into a number as text, so the row stays and only reading it
    // fails. The outer result is then false, unlike the empty success above.
    exec("UPDATE decisions SET keep = 'yes'");
    EXPECT_FALSE(prior_decision(*catalog, "k:1"));  // text where an integer belongs
}

TEST_F(CatalogTest, DroppedOutcomeStepsAreLoggedAndLaterStepsRun) {
    add_item("k:1", "b");
    // Only the insert into scores is refused. ABORT undoes that statement and leaves any open
    // transaction usable for the steps after it.
    exec("CREATE TRIGGER no_scores BEFORE INSERT ON scores BEGIN SELECT RAISE(ABORT, 'scores are frozen'); END");
    ::testing::internal::CaptureStdout();
    record_outcome(*catalog, full_outcome("k:1", "m1"));
    // Ends the capture before the checks, whose own failure messages would otherwise be swallowed
    // with the log.
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("WARN catalog write failed"), std::string::npos) << out;
    EXPECT_NE(out.find("scores are frozen"), std::string::npos) << out;
    EXPECT_EQ(scalar("SELECT COALESCE(phash, 'null') FROM items"), "null");  // skipped with the upsert
    // The decision is written after the failed step, which shows that one lost step doesn't end
    // the whole outcome.
    EXPECT_EQ(count("SELECT COUNT(*) FROM decisions"), 1);
}

}  // namespace
}  // namespace gf::store::test
