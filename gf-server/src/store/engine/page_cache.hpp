#pragma once
// SQLite's own page cache, with one cost taken out of every commit that split
// an index page.
//
// When a split reorders its new pages, SQLite parks one of them for a moment
// under the page number of the lock byte (262,145 with 4 KiB pages). Its
// cache keeps that number as the highest it has held, so at the end of the
// transaction it believes pages beyond the end of the file may be cached and
// walks every slot of its hash table to drop them: some 16,000 slots for the
// writer's cache, at most inserts into a large catalog. This layer keeps the
// highest page number really held and lets a truncation through only when a
// page at or beyond its limit may be there.
namespace gf::store::engine {

// Installs the layer for every connection of the process. Only possible
// before SQLite's first use; false when too late (SQLite's own cache then
// runs unchanged).
bool install_page_cache();

}  // namespace gf::store::engine
