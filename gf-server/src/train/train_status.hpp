#pragma once
// The state of the current or last training step, as the status endpoint and
// the start reply show it.
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace gf::train {

struct TrainStatus {
    bool running = false;
    std::optional<std::string> kind;
    std::optional<std::string> label;
    std::optional<std::uint64_t> started;   // unix seconds
    std::optional<std::uint64_t> finished;  // unix seconds; absent while running
    std::optional<bool> ok;                 // absent while running
    bool stopped = false;
    std::optional<std::int32_t> exit_code;
    std::optional<std::string> command;
    std::optional<boost::json::value> summary;  // the newest train_summary.json

    bool operator==(const TrainStatus&) const = default;
};

// All ten keys, absent fields as null; meant for a sorted-key writer.
boost::json::value serialize_train_status(const TrainStatus& status);

// Wall-clock unix seconds, 0 before 1970.
std::uint64_t unix_now();

}  // namespace gf::train
