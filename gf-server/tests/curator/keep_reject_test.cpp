// The keep/reject rule, the perceptual hash reader and cache extensions.
#include "curator/pipeline/keep_reject.hpp"
#include "curator/pipeline/score_columns.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace gf::curator {
namespace {

using worker::ClassResult;
using worker::Scores;
using worker::ScoreState;

// The tests follow a score from blending to verdict and then into the cache. blend_score merges
// the partial scores into vuzaviz_score in place, and decide turns scores, class, worker state and
// error text into a list of reasons, a keep flag and a review flag. Two text readers are checked
// on messy input, and the last test sends scores through the store columns and back. NaN, used in
// the tables below, stands for a value that is present but fails ordinary comparisons, unlike an
// absent optional.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

TEST(BlendScore, Cases) {
    struct Case {
        const char* name;
        Scores in;
        DecisionSettings s;
        std::optional<float> want;
    };
    // With the default settings the probe or clip score weighs 0.85 against 0.15 for the
    // heuristic: 0.85 * 0.9 + 0.15 * 0.5 = 0.84. A region score is mixed in first, half and half:
    // (0.9 + 0.4) / 2 = 0.65, then 0.85 * 0.65 + 0.15 * 0.5 = 0.6275. Blending the region last
    // would give another number.
    DecisionSettings d;
    DecisionSettings heavy_region = d;
    // Out-of-range weights are clamped, not rejected. 1.7 acts as 1, so the region's 0.2 replaces
    // the probe's 0.9; the probe weight of -0.2 acts as 0, which leaves the heuristic's 0.3.
    heavy_region.region_weight = 1.7f;
    DecisionSettings negative_probe = d;
    negative_probe.probe_weight = -0.2f;
    // Coverage of 0.05 or NaN shuts the region out, but absent coverage does not: region 1.0 with
    // heuristic 0.0 gives 0.85. When there is nothing usable to blend, the score the worker sent
    // stays, and an absent score is not turned into 0.
    Case cases[] = {
        {"probe and heuristic", {{.probe = 0.9f, .heuristic = 0.5f}}, d, 0.84f},
        {"probe, region, heuristic",
         {{.probe = 0.9f, .heuristic = 0.5f, .region_score = 0.4f, .region_coverage = 0.2f}},
         d,
         0.6275f},
        {"clip alone", {{.clip = 0.5f}}, d, 0.5f},
        {"region below coverage leaves the worker's score",
         {{.vuzaviz_score = 0.33f, .region_score = 0.3f, .region_coverage = 0.05f}},
         d,
         0.33f},
        {"nothing to blend", {{.vuzaviz_score = 0.42f}}, d, 0.42f},
        {"absent stays absent", {}, d, std::nullopt},
        {"heuristic alone replaces", {{.vuzaviz_score = 0.1f, .heuristic = 0.6f}}, d, 0.6f},
        {"region weight clamps to 1",
         {{.probe = 0.9f, .region_score = 0.2f, .region_coverage = 0.5f}},
         heavy_region,
         0.2f},
        {"probe weight clamps to 0", {{.probe = 0.9f, .heuristic = 0.3f}}, negative_probe, 0.3f},
        {"region without base uses the probe weight",
         {{.heuristic = 0.0f, .region_score = 1.0f}},
         d,
         0.85f},
        {"NaN coverage keeps the region out", {{.clip = 0.4f, .region_score = 1.0f, .region_coverage = nan}}, d,
         0.4f},
    };
    for (auto& c : cases) {
        // blend_score writes into its argument, so it gets a copy and the table row stays as
        // declared.
        Scores s = c.in;
        blend_score(c.s, s);
        // Presence is asserted first because the next line dereferences the score.
        ASSERT_EQ(s.vuzaviz_score.has_value(), c.want.has_value()) << c.name;
        if (c.want) { EXPECT_NEAR(*s.vuzaviz_score, *c.want, 1e-5) << c.name; }
    }
}

TEST(Decide, ReasonsTable) {
    struct Case {
        const char* name;
        Scores scores;
        ClassResult cls;
        ScoreState state = ScoreState::scored;
        std::optional<std::string> error;
        DecisionSettings s{};
        std::vector<std::string> reasons;
        bool review = false;
    };
    DecisionSettings keep_unscored;
    keep_unscored.keep_unscored = true;
    // A stone limit above 0 switches that check on. With the default settings even a confidence of
    // 0.0 passes, and an absent confidence passes under this limit as well.
    DecisionSettings stone;
    stone.min_stone_material = 0.5f;
    DecisionSettings nsfw_ok;
    nsfw_ok.allow_nsfw = true;
    // Unlike the stone check, the aesthetic check is active at its default limit of 0, so -0.1 is
    // rejected there.
    DecisionSettings aesthetic;
    aesthetic.min_aesthetic = 0.4f;
    // The score limit is strict: 0.70 is kept and 0.55 is not. Review marks a close pass, so 0.70
    // and 0.75 ask for it while 0.9 and 0.55 do not; a worker that is down asks for it even when
    // unscored items are kept. A NaN score gives no reason and is kept, whereas an absent one
    // gives "unscored". An error present but blank still rejects. Vetoes need a heuristic: clip
    // 0.2 is vetoed at heuristic 0.9 but not at exactly 0.5.
    Case cases[] = {
        {"unscored", {}, {}, ScoreState::scored, {}, {}, {"unscored"}, false},
        {"scoring off", {}, {}, ScoreState::scoring_off, {}, {}, {}, false},
        {"worker down", {}, {}, ScoreState::worker_down, {}, {}, {"unscored-worker-down"}, true},
        {"worker down, keep unscored", {}, {}, ScoreState::worker_down, {}, keep_unscored, {}, true},
        {"at threshold", {{.vuzaviz_score = 0.7f}}, {}, ScoreState::scored, {}, {}, {}, true},
        {"just above", {{.vuzaviz_score = 0.75f}}, {}, ScoreState::scored, {}, {}, {}, true},
        {"below shows the threshold", {{.vuzaviz_score = 0.55f}}, {}, ScoreState::scored, {}, {}, {"vuzaviz<0.70"},
         false},
        {"NaN score", {{.vuzaviz_score = nan}}, {}, ScoreState::scored, {}, {}, {}, false},
        {"worker error: six words",
         {},
         {},
         ScoreState::scored,
         "  one\ttwo\n\nthree   four five six seven eight ",
         {},
         {"worker-error:one two three four five six", "unscored"},
         false},
        {"blank worker error", {{.vuzaviz_score = 0.9f}}, {}, ScoreState::scored, " \t", {}, {"worker-error:"}, false},
        {"clip veto",
         {{.vuzaviz_score = 0.9f, .clip = 0.2f, .heuristic = 0.9f}},
         {},
         ScoreState::scored,
         {},
         {},
         {"clip-veto(sem=0.20,heur=0.90)"},
         false},
        {"heuristic veto",
         {{.vuzaviz_score = 0.9f, .probe = 0.9f, .heuristic = 0.05f}},
         {},
         ScoreState::scored,
         {},
         {},
         {"heur-veto(sem=0.90,heur=0.05)"},
         false},
        {"veto threshold is strict",
         {{.vuzaviz_score = 0.9f, .clip = 0.2f, .heuristic = 0.5f}},
         {},
         ScoreState::scored,
         {},
         {},
         {},
         false},
        {"no heuristic, no veto", {{.vuzaviz_score = 0.9f, .clip = 0.0f}}, {}, ScoreState::scored, {}, {}, {},
         false},
        {"stone material shows the item's value",
         {{.vuzaviz_score = 0.9f, .stone_material_conf = 0.25f}},
         {},
         ScoreState::scored,
         {},
         stone,
         {"not-stone-material(0.25)"},
         false},
        {"stone material off at 0", {{.vuzaviz_score = 0.9f, .stone_material_conf = 0.0f}}, {}, ScoreState::scored, {},
         {}, {}, false},
        {"stone material absent", {{.vuzaviz_score = 0.9f}}, {}, ScoreState::scored, {}, stone, {}, false},
        {"aesthetic shows the limit", {{.aesthetic = 0.3f, .vuzaviz_score = 0.9f}}, {}, ScoreState::scored, {},
         aesthetic, {"aesthetic<0.40"}, false},
        {"negative aesthetic with default limit", {{.aesthetic = -0.1f, .vuzaviz_score = 0.9f}}, {},
         ScoreState::scored, {}, {}, {"aesthetic<0.00"}, false},
        {"explicit rating", {{.vuzaviz_score = 0.9f}}, {.rating = "explicit"}, ScoreState::scored, {}, {}, {"nsfw"},
         false},
        {"capitalised rating is not nsfw", {{.vuzaviz_score = 0.9f}}, {.rating = "Explicit"}, ScoreState::scored, {},
         {}, {}, false},
        {"nsfw allowed", {{.vuzaviz_score = 0.9f}}, {.rating = "nsfw"}, ScoreState::scored, {}, nsfw_ok, {}, false},
        {"photo", {{.vuzaviz_score = 0.9f}}, {.is_photo = true}, ScoreState::scored, {}, {}, {"photo"}, false},
        {"everything in rule order",
         {{.aesthetic = -1.0f, .vuzaviz_score = 0.1f, .clip = 0.1f, .heuristic = 0.9f,
          .stone_material_conf = 0.1f}},
         {.is_photo = true, .rating = "questionable"},
         ScoreState::scored,
         "boom",
         stone,
         {"worker-error:boom", "vuzaviz<0.70", "clip-veto(sem=0.10,heur=0.90)", "not-stone-material(0.10)",
          "aesthetic<0.00", "nsfw", "photo"},
         false},
    };
    for (auto& c : cases) {
        auto d = decide(c.s, c.scores, c.cls, c.state, c.error);
        // Order matters in this comparison, since the reasons are listed in the order the rules
        // run. Some texts show the limit ("aesthetic<0.40" for a score of 0.3), others the item's
        // own value ("not-stone-material(0.25)").
        EXPECT_EQ(d.reasons, c.reasons) << c.name;
        // No row states keep by itself: an item is kept exactly when no rule gave a reason. Review
        // is independent of that.
        EXPECT_EQ(d.keep, c.reasons.empty()) << c.name;
        EXPECT_EQ(d.needs_review, c.review) << c.name;
    }
}

TEST(ParsePhash, Texts) {
    // Outer whitespace is trimmed and either letter case is accepted. Fewer than 16 digits also
    // parse, as the low bits of the value.
    EXPECT_EQ(parse_phash("  00FF00FF00FF00FF \n"), 0x00FF00FF00FF00FFull);
    EXPECT_EQ(parse_phash("ABCdef"), 0xABCDEFull);
    EXPECT_EQ(parse_phash("ffffffffffffffff"), 0xffffffffffffffffull);
    // Prefixes and signs that the standard C number readers would accept are refused here.
    // Seventeen zeros fail on length alone, although the value would fit in 64 bits.
    for (const char* bad : {"0x12", "+12", "12 34", "00000000000000000", "   ", "", "12g", "\xc3\xa9"})
        EXPECT_FALSE(parse_phash(bad)) << bad;
}

// Extensions are trimmed and lowercased, and whatever is not a short run of ASCII letters and
// digits becomes "bin". The dot in "j.pg" and the six letters of "abcdef" both lead there, so no
// path characters from the input reach a file name through those cases.
TEST(CacheExtension, Texts) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{" JPG ", "jpg"}, {"webp", "webp"}, {"", "bin"},       {"abcdef", "bin"},
                 {"j.pg", "bin"},  {"\xc3\xa9", "bin"}, {"mp4", "mp4"}, {"\tPnG\n", "png"}};
    for (auto& c : cases) EXPECT_EQ(cache_extension(c.in), c.out) << c.in;
}

// A cache hit gives back the regions the worker sent, however deep the
// worker's reader let them nest.
TEST(ScoreColumns, RegionsComeBackFromTheCache) {
    auto nested = [](int levels) {
        // The innermost array already counts as level 1, so the loop adds levels - 1 wrappers:
        // nested(3) is [[[1]]].
        boost::json::value v = boost::json::array{1};
        for (int i = 1; i < levels; ++i) v = boost::json::array{v};
        return v;
    };
    // Boost.JSON's parser accepts 32 levels by default, so 32 and 33 sit on either side of that
    // limit and 120 lies well past it. Reading the column back with default options would lose the
    // deeper values.
    for (int levels : {1, 32, 33, 120}) {
        Scores s;
        s.vuzaviz_score = 0.5f;
        s.regions = nested(levels);
        store::ItemOutcome o;
        fill_score_columns(o, s, ClassResult{});
        store::CachedScores row;
        // The written outcome and the cached row are different types, so the test carries the
        // columns across by hand in place of a database.
        row.scores.vuzaviz_score = o.scores.vuzaviz_score;
        row.scores.region_json = o.scores.region_json;
        auto out = output_from_cache("x", row);
        EXPECT_EQ(out.scores.regions, s.regions) << levels << " levels";
    }
}

}  // namespace
}  // namespace gf::curator
