/*
 * Combines the gathered facts in a fixed order: the rule's answer, a duplicate's reason, then the
 * manual decision, which replaces both, and last the skip.
 */
#include "curator/pipeline/record_plan.hpp"

#include "curator/pipeline/record.hpp"

namespace gf::curator {

RecordPlan plan_record(const RecordFacts& f) {
    RecordPlan p;
    p.decision = f.rule;
    if (f.dup_of) p.decision.reasons.push_back(dup_reason(*f.dup_of));
    p.manual = f.manual_keep.has_value();
    if (p.manual) {
        p.decision.keep = *f.manual_keep;
        p.decision.reasons.clear();
        if (!p.decision.keep) p.decision.reasons.push_back("manual");
    }
    if (f.skipped) {
        p.decision.reasons.push_back("skipped-classify");
        p.decision.keep = false;
    }
    p.write_scores = !f.worker_error && f.has_score && f.model_version != "unknown" && f.scores_match_model;
    // A manual decision is written even for an unscored item.
    p.write_decision = !f.unscored || p.manual;
    return p;
}

void mark_unsaved(KeepDecision& d) {
    d.keep = false;
    d.reasons = {kNotSaved};
}

}  // namespace gf::curator
