/*
 * Answers gf_listed_match from a thread-local pointer that ListedMatches sets and restores, so a
 * statement must be stepped on the scope's own thread while the scope lasts.
 */
#include "store/listed_matches.hpp"

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <string>

namespace gf::store {
namespace {

// Borrowed, not owned: the set must outlive its scope.
thread_local const ItemIdSet* in_scope = nullptr;

void listed_match(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (in_scope == nullptr) {
        sqlite3_result_error(ctx, "gf_listed_match used without a kept set of matches", -1);
        return;
    }
    // A NULL or non-integer id matches nothing; it is not converted.
    if (sqlite3_value_type(argv[0]) != SQLITE_INTEGER) {
        sqlite3_result_int(ctx, 0);
        return;
    }
    sqlite3_result_int(ctx, in_scope->contains(sqlite3_value_int64(argv[0])) ? 1 : 0);
}

}  // namespace

void add_listed_match_function(sqlite3* db) {
    // Direct only: the answer depends on the thread's scope, which a view
    // or trigger in the file knows nothing of.
    const int rc = sqlite3_create_function_v2(db, "gf_listed_match", 1, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr,
                                              &listed_match, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw SQLite::Exception("cannot add gf_listed_match: " + std::string(sqlite3_errstr(rc)), rc);
}

// Scopes nest: outer_ keeps the previous set for the destructor to put back, so they must end in
// reverse order.
ListedMatches::ListedMatches(const ItemIdSet& matches) : outer_(in_scope) { in_scope = &matches; }

ListedMatches::~ListedMatches() { in_scope = outer_; }

}  // namespace gf::store
