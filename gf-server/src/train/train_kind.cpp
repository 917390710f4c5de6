/*
 * Keeps the steps in one constant table, read by position for a known kind and by linear search
 * for a key.
 */
#include "train/train_kind.hpp"

namespace gf::train {

namespace {

// The rows must stand in enumerator order, because train_kind_info uses the enum value as index:
// TrainKind::eval is 2 and finds the third row.
constexpr TrainKindInfo kinds[] = {
    {TrainKind::probe, "probe", "Train detector", "train_clip_probe.py"},
    {TrainKind::blend, "blend", "Tune score mix", "tune_blend.py"},
    {TrainKind::eval, "eval", "Test accuracy", "eval_probe.py"},
    {TrainKind::split, "split", "Set aside test images", "build_eval_set.py"},
    {TrainKind::calibrate, "calibrate", "Calibrate heuristic", "calibrate.py"},
};

}  // namespace

std::span<const TrainKindInfo> train_kinds() { return kinds; }

const TrainKindInfo& train_kind_info(TrainKind kind) { return kinds[static_cast<int>(kind)]; }

std::optional<TrainKind> find_train_kind(std::string_view key) {
    for (const auto& k : kinds)
        if (k.key == key) return k.kind;
    return std::nullopt;
}

bool writes_summary(TrainKind kind) {
    return kind == TrainKind::probe || kind == TrainKind::blend || kind == TrainKind::eval;
}

}  // namespace gf::train
