/*
 * Puts the worker's state and its start errors into words for diagnostics, and reads the time
 * limit of a classify call from the environment. The two fix functions know a failure only by the
 * first words of its message, which ensure_worker composes, so a reworded message there silently
 * loses its advice here. The time limit is parsed by a pure function, whose result
 * classify_timeout keeps from its first call on.
 */
#include "curator/worker/status.hpp"

#include "core/environment.hpp"
#include "gf/base/white_space.hpp"

#include <charconv>

namespace gf::worker {

std::string_view scoring_text(ScoreState s) {
    switch (s) {
        case ScoreState::scored: return "expected";
        case ScoreState::scoring_off: return "none";
        case ScoreState::worker_down: return "unavailable";
    }
    return "expected";
}

std::optional<std::string_view> worker_fix_setting(std::string_view e) {
    if (e.starts_with("worker script not found: ")) return "PY_WORKER_SCRIPT";
    if (e.starts_with("could not start `")) return "PY_WORKER";
    return std::nullopt;
}

std::optional<std::string> worker_fix_hint(std::string_view e) {
    if (e.starts_with("worker script not found: "))
        return "Set PY_WORKER_SCRIPT in config.env to the worker script (py/worker.py in the app folder), then "
               "restart the worker.";
    if (e.starts_with("could not start `"))
        return "Set PY_WORKER in config.env to a Python 3 interpreter (or leave it blank to find one), then restart "
               "the worker.";
    if (e.starts_with("worker exited before signaling ready"))
        return "The worker stopped while loading: its log lines show why (often missing Python packages: run the "
               "setup script), then restart the worker.";
    return std::nullopt;
}

std::chrono::seconds parse_classify_timeout(std::optional<std::string_view> value) {
    constexpr std::chrono::seconds fallback{90};
    if (!value) return fallback;
    std::string_view t = base::trim_white_space(*value);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return fallback;
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // A number with anything after it is refused whole: "60s" stops at the s, and "-5" is no
    // unsigned number at all. "+120" gives 120, while 4 and 3601 lie outside the range and give
    // 90.
    if (ec != std::errc() || ptr != t.data() + t.size()) return fallback;
    if (n < 5 || n > 3600) return fallback;
    return std::chrono::seconds(n);
}

std::chrono::seconds classify_timeout() {
    // Initialised once, even when several threads call at the same time; later changes of the
    // variable go unseen.
    static const std::chrono::seconds value = [] {
        auto text = core::env_text("CLASSIFY_TIMEOUT_SECS");
        return parse_classify_timeout(text ? std::optional<std::string_view>(*text) : std::nullopt);
    }();
    return value;
}

}  // namespace gf::worker
