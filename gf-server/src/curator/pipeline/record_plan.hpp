#pragma once
// The record step's bookkeeping, apart from its locks and writes: what one
// item's facts make of its decision and of what the catalog gets.
#include "curator/pipeline/keep_reject.hpp"

#include <optional>
#include <string>

namespace gf::curator {

// What the record step has gathered for one item.
struct RecordFacts {
    KeepDecision rule;                  // the keep/reject rule's answer
    std::optional<std::string> dup_of;  // the earlier item it nearly duplicates
    std::optional<bool> manual_keep;    // the user's decision, this run's or one the catalog remembers
    bool skipped = false;               // not classified: rejected by hand before
    bool unscored = false;              // the worker was asked and gave no result
    bool worker_error = false;
    bool has_score = false;             // a blended vuzaviz score
    bool scores_match_model = true;     // scored by the model named below
    std::string model_version;
};

struct RecordPlan {
    KeepDecision decision;
    bool manual = false;
    // An item the worker never scored was not judged: a decision row would
    // pass for one in the library and in later runs, so what the catalog
    // held for it stays. A manual decision is a judgement of its own.
    bool write_decision = true;
    bool write_scores = false;
};

RecordPlan plan_record(const RecordFacts& facts);

// The decision shown once the catalog has not saved it: rejected, with the
// reason that says so.
void mark_unsaved(KeepDecision& decision);

}  // namespace gf::curator
