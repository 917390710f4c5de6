#pragma once
// The five training steps: form key, display label and script.
#include <optional>
#include <span>
#include <string_view>

namespace gf::train {

enum class TrainKind { probe, blend, eval, split, calibrate };

struct TrainKindInfo {
    TrainKind kind;
    std::string_view key;     // value of the form key `kind`
    std::string_view label;   // shown in the status and the start event
    std::string_view script;  // file name in the scripts folder
};

std::span<const TrainKindInfo> train_kinds();
const TrainKindInfo& train_kind_info(TrainKind kind);

// Exact, case-sensitive match of the key.
std::optional<TrainKind> find_train_kind(std::string_view key);

// Only these steps get "--json-out" and lose an old summary file first.
bool writes_summary(TrainKind kind);

}  // namespace gf::train
