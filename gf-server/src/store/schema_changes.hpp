#pragma once
// The log of changed items: every write to what a library filter reads (an
// item's texts and file, its tags of any kind, its score and domain, its
// decision) appends the item's id, in the writer's own transaction. A kept
// filter's matches are brought up to a read's moment by testing again only
// the items logged since it was last exact (listing_totals.hpp).
#include <SQLiteCpp/Database.h>

#include <cstdint>

namespace gf::store {

// How many of the latest changes the log holds; older ones are pruned as it
// grows, a stretch at a time, by the writer. A filter kept from before the
// oldest one left is counted again.
inline constexpr std::int64_t change_log_window = 262'144;
inline constexpr std::int64_t change_log_prune_every = 4'096;

// Makes the log and its triggers when the catalog lacks them (a catalog of
// an earlier version, or one whose triggers another tool dropped); otherwise
// does nothing. The log starts empty: nothing is kept across an open.
void ensure_change_log(SQLite::Database& db);

}  // namespace gf::store
