#pragma once
// The counts the catalog keeps by triggers (statistics, tag counts, listing
// totals), and their tables made and filled when a catalog lacks them.
#include <SQLiteCpp/Database.h>

namespace gf::store {

// Makes the count tables and their triggers afresh, filled in one pass, when
// they are missing or of another version; otherwise does nothing.
void ensure_counts(SQLite::Database& db);

// Needed before the tags table is dropped: a trigger naming a table that is
// not there fails the rename of its replacement.
void drop_count_triggers(SQLite::Database& db);

// The bucket of a petrification score in the listing's counts, as SQL over
// the expression `v`: -2 for none (which the score filter takes as 0), -1
// below 0, 1000 from 1 on, else the thousandth. Rising with the score, so a
// threshold's own bucket is the only one that needs its items looked at.
#define GF_SCORE_BUCKET(v)                                                                                   \
    "(CASE WHEN " v " IS NULL THEN -2 WHEN " v " < 0 THEN -1 WHEN " v " >= 1 THEN 1000 ELSE CAST(" v \
    " * 1000 AS INTEGER) END)"

}  // namespace gf::store
