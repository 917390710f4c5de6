#include "store/engine/page_cache.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <new>

namespace gf::store::engine {
namespace {

sqlite3_pcache_methods2 base{};

// SQLite's lock byte lies at 1 GiB; the page holding it is never a real page
// of the file, which is why a split may park a page there.
constexpr unsigned lock_byte_offset = 0x40000000u;

struct Cache {
    sqlite3_pcache* inner = nullptr;
    unsigned parking = 0;    // the lock byte's page number at this page size
    unsigned highest = 0;    // no page above this one is held, but maybe one parked
    bool parked = false;     // a page is held under the parking number
};

Cache* of(sqlite3_pcache* p) { return reinterpret_cast<Cache*>(p); }

int init(void*) { return base.xInit ? base.xInit(base.pArg) : SQLITE_OK; }
void shutdown(void*) {
    if (base.xShutdown) base.xShutdown(base.pArg);
}

sqlite3_pcache* create(int page_size, int extra, int purgeable) {
    auto* c = new (std::nothrow) Cache;
    if (!c) return nullptr;
    c->inner = base.xCreate(page_size, extra, purgeable);
    if (!c->inner) {
        delete c;
        return nullptr;
    }
    c->parking = page_size > 0 ? lock_byte_offset / static_cast<unsigned>(page_size) + 1 : 0;
    return reinterpret_cast<sqlite3_pcache*>(c);
}

void cache_size(sqlite3_pcache* p, int n) { base.xCachesize(of(p)->inner, n); }
int page_count(sqlite3_pcache* p) { return base.xPagecount(of(p)->inner); }

sqlite3_pcache_page* fetch(sqlite3_pcache* p, unsigned key, int create_flag) {
    auto* c = of(p);
    auto* page = base.xFetch(c->inner, key, create_flag);
    // A page already held was counted when it came; only a new one can
    // raise the highest number.
    if (page && create_flag) {
        if (key == c->parking) c->parked = true;
        else c->highest = std::max(c->highest, key);
    }
    return page;
}

void unpin(sqlite3_pcache* p, sqlite3_pcache_page* page, int discard) { base.xUnpin(of(p)->inner, page, discard); }

void rekey(sqlite3_pcache* p, sqlite3_pcache_page* page, unsigned old_key, unsigned new_key) {
    auto* c = of(p);
    base.xRekey(c->inner, page, old_key, new_key);
    if (old_key == c->parking) c->parked = false;
    if (new_key == c->parking) c->parked = true;
    else c->highest = std::max(c->highest, new_key);
}

void truncate(sqlite3_pcache* p, unsigned limit) {
    auto* c = of(p);
    // Nothing at or beyond the limit: SQLite's cache would only walk its
    // table to find that out.
    const bool parked_beyond = c->parked && c->parking >= limit;
    if (limit > c->highest && !parked_beyond) return;
    base.xTruncate(c->inner, limit);
    if (limit == 0) c->highest = 0;
    else c->highest = std::min(c->highest, limit - 1);
    if (parked_beyond) c->parked = false;
}

void destroy(sqlite3_pcache* p) {
    auto* c = of(p);
    base.xDestroy(c->inner);
    delete c;
}

void shrink(sqlite3_pcache* p) {
    if (base.xShrink) base.xShrink(of(p)->inner);
}

}  // namespace

bool install_page_cache() {
    static const bool installed = [] {
        sqlite3_pcache_methods2 current{};
        if (sqlite3_config(SQLITE_CONFIG_GETPCACHE2, &current) != SQLITE_OK || !current.xCreate) return false;
        // Anything but the plain interface would have fields this layer
        // does not forward.
        if (current.iVersion < 1) return false;
        base = current;
        sqlite3_pcache_methods2 layer{};
        layer.iVersion = 1;
        layer.pArg = nullptr;
        layer.xInit = init;
        layer.xShutdown = shutdown;
        layer.xCreate = create;
        layer.xCachesize = cache_size;
        layer.xPagecount = page_count;
        layer.xFetch = fetch;
        layer.xUnpin = unpin;
        layer.xRekey = rekey;
        layer.xTruncate = truncate;
        layer.xDestroy = destroy;
        layer.xShrink = shrink;
        return sqlite3_config(SQLITE_CONFIG_PCACHE2, &layer) == SQLITE_OK;
    }();
    return installed;
}

}  // namespace gf::store::engine
