#pragma once
// What the training runner tells its subscribers, and one captured line.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace gf::train {

struct TrainLogLine {
    std::uint64_t seq = 0;  // from 1, never reset while the process runs
    std::string stream;     // "stdout" or "stderr"
    std::string text;
    bool operator==(const TrainLogLine&) const = default;
};

struct TrainStart {
    std::string label;
    bool operator==(const TrainStart&) const = default;
};
struct TrainLine {
    std::uint64_t seq = 0;
    std::string stream;
    std::string text;
    bool operator==(const TrainLine&) const = default;
};
struct TrainDone {
    bool ok = false;
    std::optional<std::int32_t> code;
    bool stopped = false;
    bool operator==(const TrainDone&) const = default;
};

using TrainEvent = std::variant<TrainStart, TrainLine, TrainDone>;

// Compact JSON, "event" first and then the fields in declared order:
// {"event":"done","ok":false,"code":1,"stopped":true}.
std::string serialize_train_event(const TrainEvent& event);

// The name of the variant: "start", "line" or "done".
const char* train_event_name(const TrainEvent& event);

}  // namespace gf::train
