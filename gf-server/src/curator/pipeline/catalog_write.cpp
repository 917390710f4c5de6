#include "curator/pipeline/catalog_write.hpp"

#include "curator/pipeline/run.hpp"

#include <sqlite3.h>

#include <cstdlib>

namespace gf::curator {

std::chrono::steady_clock::duration catalog_retry_bound() {
    const char* v = std::getenv("CATALOG_WRITE_RETRY_SECS");
    return std::chrono::seconds(parse_concurrency(v ? std::optional<std::string_view>(v) : std::nullopt, 3600, 120));
}

bool passing_failure(const store::CatalogError& e) {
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

store::WriteCancel write_cancel_of(const RunContext& ctx) {
    return [job = ctx.job] { return job->is_cancelled(); };
}

}  // namespace gf::curator
