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

// The config.env setting to fix for a worker whose start failed with
// `start_error` (the text of its last failed start): "PY_WORKER_SCRIPT" for a
// missing script, "PY_WORKER" for an interpreter that would not start; none
// when the setting is not the cause.
std::optional<std::string_view> worker_fix_setting(std::string_view start_error);
// What the user can do about that failure, in one sentence; none when the
// text names no known cause.
std::optional<std::string> worker_fix_hint(std::string_view start_error);

// CLASSIFY_TIMEOUT_SECS: 5 to 3600 whole seconds, optional "+", blanks around;
// anything else 90.
std::chrono::seconds parse_classify_timeout(std::optional<std::string_view> value);

// The setting, read on first use and kept.
std::chrono::seconds classify_timeout();

}  // namespace gf::worker
