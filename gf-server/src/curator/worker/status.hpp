#pragma once
// Health of the worker as the supervisor sees it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gf::worker {

enum class WorkerState { Idle, Up, Down };

struct WorkerStatus {
    WorkerState state = WorkerState::Idle;
    std::uint32_t failures = 0;                   // Down only: consecutive failed starts
    std::chrono::steady_clock::time_point since;  // Down only
};

// Whether missing scores are to be expected (input of the keep/reject rule).
enum class ScoreState { scored, scoring_off, worker_down };

// "expected", "none", "unavailable" (worker diagnostics).
std::string_view scoring_text(ScoreState s);

// CLASSIFY_TIMEOUT_SECS: 5 to 3600 whole seconds, optional "+", blanks around;
// anything else 90.
std::chrono::seconds parse_classify_timeout(std::optional<std::string_view> value);

// The setting, read on first use and kept.
std::chrono::seconds classify_timeout();

}  // namespace gf::worker
