/*
 * Decides which catalog failures are worth another try and holds the process-wide flag that makes
 * later writes give up at once. write_until_saved drives it: a success clears the flag, a failure
 * past the retry bound sets it, and a cancelled run ends the waiting.
 */
#include "curator/pipeline/catalog_write.hpp"

#include "curator/pipeline/run.hpp"

#include "gf/log/log.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cstdlib>

namespace gf::curator {

std::chrono::steady_clock::duration catalog_retry_bound() {
    const char* v = std::getenv("CATALOG_WRITE_RETRY_SECS");
    return std::chrono::seconds(parse_concurrency(v ? std::optional<std::string_view>(v) : std::nullopt, 3600, 120));
}

bool passing_failure(const store::CatalogError& e) {
    // The low byte is the primary SQLite code; extended codes add detail above it.
    // SQLITE_IOERR_FSYNC is 1034, and 1034 & 0xff is 10, SQLITE_IOERR.
    switch (e.code & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_FULL:
        case SQLITE_IOERR:
        case SQLITE_READONLY:
        case SQLITE_CANTOPEN:
        case SQLITE_PROTOCOL:
        case SQLITE_NOMEM:
        case SQLITE_ABORT:  // the transaction was rolled back for one of these
            return true;
        default:
            return false;
    }
}

namespace {
// One catalog per process: its lasting failure is the process's.
std::atomic<bool> failing_fast{false};
}  // namespace

bool catalog_failing_fast() { return failing_fast.load(); }

void catalog_write_saved() {
    // The exchange lets one caller alone see the change, so parallel writers log the recovery
    // once.
    if (failing_fast.exchange(false))
        log::info("Gleanfold::curator::pipeline", "catalog writes succeed again");
}

void catalog_write_failed_past_bound(const store::CatalogError& e) {
    if (failing_fast.exchange(true)) return;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(catalog_retry_bound()).count();
    log::error("Gleanfold::curator::pipeline",
               "catalog writes failed for longer than CATALOG_WRITE_RETRY_SECS; later writes fail at once until one "
               "succeeds",
               {{"error", e.message}, {"bound_secs", static_cast<std::int64_t>(secs)}});
}

void forget_catalog_failing_fast() { failing_fast = false; }

store::WriteCancel write_cancel_of(const RunContext& ctx) {
    // Captures the job pointer, not `ctx`, so the callback may outlive the context.
    return [job = ctx.job] { return job->is_cancelled(); };
}

}  // namespace gf::curator
