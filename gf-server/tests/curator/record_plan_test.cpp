// What the record step makes of one item's facts, by table.
#include "curator/pipeline/record.hpp"
#include "curator/pipeline/record_plan.hpp"

#include <gtest/gtest.h>

namespace gf::curator::test {
namespace {

// plan_record takes the facts about one item and returns the final decision together with two
// flags, one for writing the decision and one for writing the scores. The cases begin with a rule
// verdict, from kept or low, and change a fact or two to show which one wins: a decision by hand
// beats the rule and the duplicate check, and scores have stricter conditions than decisions. The
// last test covers the separate step that rewrites a decision after a failed save.
KeepDecision kept() { return {{}, true, false}; }
// A rejection that also asks for review, so the cases can show that the review flag outlives a
// decision by hand.
KeepDecision low() { return {{"vuzaviz<0.70"}, false, true}; }

TEST(PlanRecord, Cases) {
    const std::string model = "clipA|p1|0.500";
    struct Case {
        const char* name;
        RecordFacts facts;
        bool keep;
        std::vector<std::string> reasons;
        bool manual, write_decision, write_scores, needs_review;
    };
    // The baseline meets the conditions for writing scores. Cases that start from it and expect no
    // scores therefore show the effect of the fact they change.
    auto facts = [&](KeepDecision rule) {
        RecordFacts f;
        f.rule = std::move(rule);
        f.has_score = true;
        f.model_version = model;
        return f;
    };
    std::vector<Case> cases;
    cases.push_back({"kept by the rule", facts(kept()), true, {}, false, true, true, false});
    cases.push_back({"rejected by the rule", facts(low()), false, {"vuzaviz<0.70"}, false, true, true, true});
    {
        // A duplicate gets a reason but keeps keep = true, so after this step an empty reason list
        // is no longer the same as being kept.
        auto f = facts(kept());
        f.dup_of = "kemono:p:u:1:0";
        cases.push_back({"a near-duplicate keeps its rule's keep", f, true, {"dup-of:kemono:p:u:1:0"}, false, true, true, false});
    }
    {
        // Keeping by hand clears both the rule's reason and the duplicate's, while review stays as
        // the rule set it.
        auto f = facts(low());
        f.manual_keep = true;
        f.dup_of = "a";
        cases.push_back({"kept by hand over the rule and the duplicate", f, true, {}, true, true, true, true});
    }
    {
        // A rejection by hand leaves "manual" as the reason.
        auto f = facts(kept());
        f.manual_keep = false;
        cases.push_back({"rejected by hand", f, false, {"manual"}, true, true, true, false});
    }
    {
        // The rule's "vuzaviz<0.70" gives way to "manual", and the skip is added after it. The
        // decision is written, but there are no scores to store.
        RecordFacts f;
        f.rule = low();
        f.manual_keep = false;
        f.skipped = true;
        f.model_version = model;
        cases.push_back({"skipped after a rejection by hand", f, false, {"manual", "skipped-classify"}, true, true, false, true});
    }
    {
        // An unscored item has not been judged, so writing its rejection would record a verdict
        // nobody reached.
        RecordFacts f;
        f.rule = {{"unscored-worker-down"}, false, true};
        f.unscored = true;
        f.model_version = model;
        cases.push_back({"unscored: not judged, not written", f, false, {"unscored-worker-down"}, false, false, false, true});
    }
    {
        // The same item with a choice by hand does get its decision written, still without scores.
        RecordFacts f;
        f.rule = {{"unscored-worker-down"}, false, true};
        f.unscored = true;
        f.manual_keep = true;
        f.model_version = model;
        cases.push_back({"unscored but decided by hand: written", f, true, {}, true, true, false, true});
    }
    {
        // has_score is still true here, so having a score is not enough to store it once the
        // worker reported an error.
        auto f = facts({{"worker-error:boom"}, false, false});
        f.worker_error = true;
        cases.push_back({"a worker error stores no scores", f, false, {"worker-error:boom"}, false, true, false, false});
    }
    {
        // Here and in the two cases below, the decision is written even though the scores are held
        // back.
        auto f = facts(kept());
        f.model_version = "unknown";
        cases.push_back({"no scores under an unknown model", f, true, {}, false, true, false, false});
    }
    {
        auto f = facts(kept());
        f.scores_match_model = false;
        cases.push_back({"no scores under another model's name", f, true, {}, false, true, false, false});
    }
    {
        auto f = facts(kept());
        f.has_score = false;
        cases.push_back({"no scores without a blended score", f, true, {}, false, true, false, false});
    }
    for (const auto& c : cases) {
        const RecordPlan p = plan_record(c.facts);
        EXPECT_EQ(p.decision.keep, c.keep) << c.name;
        EXPECT_EQ(p.decision.reasons, c.reasons) << c.name;
        EXPECT_EQ(p.manual, c.manual) << c.name;
        EXPECT_EQ(p.write_decision, c.write_decision) << c.name;
        EXPECT_EQ(p.write_scores, c.write_scores) << c.name;
        EXPECT_EQ(p.decision.needs_review, c.needs_review) << c.name;
    }
}

TEST(PlanRecord, AnUnsavedItemIsShownRejectedAsNotSaved) {
    // Starts out kept with a reason already present, to show that mark_unsaved turns keep off and
    // replaces the old reasons instead of adding to them.
    KeepDecision d{{"dup-of:a"}, true, true};
    mark_unsaved(d);
    EXPECT_FALSE(d.keep);
    EXPECT_EQ(d.reasons, std::vector<std::string>{kNotSaved});
}

}  // namespace
}  // namespace gf::curator::test
