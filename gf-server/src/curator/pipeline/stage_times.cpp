/*
 * Turns the step times gathered for one item into debug log lines under a single target, joined by
 * the item's id. The values are steady-clock microseconds, so only differences between them mean
 * anything: taken 1000 and fetched 4500 is 3500 µs.
 */
#include "curator/pipeline/stage_times.hpp"

#include "gf/log/log.hpp"

namespace gf::curator {

bool stage_times_on() { return log::enabled(log::Level::debug, kStageTarget); }

void log_queued(std::string_view id) {
    if (!stage_times_on()) return;
    log::debug(kStageTarget, "download queued", {{"id", id}, {"queued", stage_now()}});
}

void log_stage_times(std::string_view id, const StageTimes& t) {
    // Goes by the flag kept with the times, not the current log level: switching the target on
    // midway would otherwise log unstamped zeros.
    if (!t.on) return;
    log::debug(kStageTarget, "download stages",
               {{"id", id}, {"taken", t.taken}, {"looked_up", t.looked_up}, {"requested", t.requested},
                {"fetched", t.fetched},
                {"finishing", t.finishing}, {"pool_start", t.pool_start}, {"hashed", t.hashed},
                {"written", t.written}, {"file_synced", t.file_synced}, {"pool_back", t.pool_back},
                {"folder_synced", t.folder_synced}, {"registered", t.registered}, {"counted", t.counted},
                {"emitted", t.emitted}});
}

void log_classify_times(std::string_view id, const ClassifyTimes& t) {
    if (!t.on) return;
    // A step never stamped shows as 0.
    log::debug(kStageTarget, "classify stages",
               {{"id", id}, {"taken", t.taken}, {"written", t.written}, {"replied", t.replied},
                {"recorded", t.recorded}});
}

}  // namespace gf::curator
