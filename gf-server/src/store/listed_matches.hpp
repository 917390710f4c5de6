#pragma once
// A kept filter's matches (listing_totals.hpp) tested from SQL: while a
// ListedMatches is in scope on a thread, gf_listed_match(item_id) on that
// thread's statements tells whether the item is among them. A page is then
// picked by a bit test per item instead of the filter's own tests (a text's
// LIKE reads each item's row), and a walk of the listing reads its index
// alone.
#include "store/item_id_set.hpp"

struct sqlite3;

namespace gf::store {

// Adds gf_listed_match(item_id) to the connection. Outside a ListedMatches
// scope it fails the statement rather than answer for no set.
void add_listed_match_function(sqlite3* db);

class ListedMatches {
public:
    explicit ListedMatches(const ItemIdSet& matches);
    ~ListedMatches();
    ListedMatches(const ListedMatches&) = delete;
    ListedMatches& operator=(const ListedMatches&) = delete;

private:
    const ItemIdSet* outer_;
};

}  // namespace gf::store
