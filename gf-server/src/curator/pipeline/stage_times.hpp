#pragma once
// Where a downloaded item's time goes: the steady-clock microsecond at which
// it passed each step, logged at debug under a target of its own so that a
// benchmark can ask for these lines alone. Nothing is taken while the target
// is off.
#include <chrono>
#include <cstdint>
#include <string_view>

namespace gf::curator {

inline constexpr std::string_view kStageTarget = "Gleanfold::curator::stages";

bool stage_times_on();

inline std::int64_t stage_now() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A step's time, taken only when the lines are wanted.
inline void stamp(std::int64_t& at, bool on) {
    if (on) at = stage_now();
}

struct StageTimes {
    bool on = false;
    std::int64_t taken = 0;       // off the download queue
    std::int64_t looked_up = 0;   // a cache hit counted (the lookup itself is the page's, before queueing)
    std::int64_t requested = 0;   // the image asked for
    std::int64_t fetched = 0;     // the bytes in memory
    std::int64_t finishing = 0;   // the durable rest begins
    std::int64_t pool_start = 0;  // on a blocking-pool thread
    std::int64_t hashed = 0;
    std::int64_t written = 0;     // written, not yet synced
    std::int64_t file_synced = 0;
    std::int64_t pool_back = 0;      // back on the run's executor, named
    std::int64_t folder_synced = 0;  // its folder synced after the name
    std::int64_t registered = 0;
    std::int64_t counted = 0;
    std::int64_t emitted = 0;
};

void log_stage_times(std::string_view id, const StageTimes& t);

// The same for the classify step of an item the worker scores; its wait in
// the classify queue runs from the download's `emitted`.
struct ClassifyTimes {
    bool on = false;
    std::int64_t taken = 0;     // off the classify queue
    std::int64_t written = 0;   // the request line flushed to the worker
    std::int64_t replied = 0;   // its reply handed back
    std::int64_t recorded = 0;  // decided, stored and announced
};

inline std::int64_t stage_at(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

void log_classify_times(std::string_view id, const ClassifyTimes& t);
void log_queued(std::string_view id);

}  // namespace gf::curator
