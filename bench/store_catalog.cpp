// Catalog figures on a generated catalog of 100,000 items (5 tags each,
// scores for all): registration + recording rate, library page and tag-count
// latency against the same SQL run straight through the sqlite3 C API, and
// score-cache hit latency.
#include "store/catalog.hpp"
#include "store/items.hpp"
#include "store/library.hpp"
#include "store/scores.hpp"
#include "support/temp_dir.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int item_count = 100'000;
constexpr int vocabulary = 1000;

struct Figures {
    double p50_ms;
    double p99_ms;
};

Figures measure(int reps, const std::function<void()>& fn) {
    // Untimed first runs: whichever side went first would otherwise pay for
    // the pages the other finds cached.
    for (int i = 0; i < std::max(1, reps / 10); ++i) fn();
    std::vector<double> ms;
    ms.reserve(reps);
    for (int i = 0; i < reps; ++i) {
        auto t0 = Clock::now();
        fn();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

void check(int rc, sqlite3* db) {
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
}

// The library page as the raw C API would run it: page statement, one cached
// tag statement per row, count statement.
struct RawLibrary {
    sqlite3* db = nullptr;
    sqlite3_stmt* tags = nullptr;

    explicit RawLibrary(const std::string& path) {
        check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr), db);
        check(sqlite3_exec(db, "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr), db);
        check(sqlite3_prepare_v2(db, "SELECT tag, kind FROM tags WHERE item_id=?1 ORDER BY kind, tag", -1, &tags, nullptr), db);
    }
    ~RawLibrary() {
        sqlite3_finalize(tags);
        sqlite3_close(db);
    }

    std::size_t page(const gf::store::LibraryFilter& f, std::int64_t limit) {
        std::string sql =
            "SELECT i.item_id, i.source_item_id, i.source, i.local_path, i.phash, s.vuzaviz_score, s.domain, d.keep, "
            "d.manual, i.is_thumbnail, i.meta_json " +
            f.text + " ORDER BY i.last_seen DESC, i.item_id DESC LIMIT ? OFFSET ?";
        sqlite3_stmt* st = nullptr;
        check(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), db);
        int n = bind(st, f);
        sqlite3_bind_int64(st, n + 1, limit);
        sqlite3_bind_int64(st, n + 2, 0);
        std::vector<std::int64_t> ids;
        std::size_t bytes = 0;
        while (sqlite3_step(st) == SQLITE_ROW) {
            ids.push_back(sqlite3_column_int64(st, 0));
            for (int c = 1; c <= 10; ++c) bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, c));
        }
        sqlite3_finalize(st);
        for (auto id : ids) {
            sqlite3_reset(tags);
            sqlite3_bind_int64(tags, 1, id);
            while (sqlite3_step(tags) == SQLITE_ROW) bytes += static_cast<std::size_t>(sqlite3_column_bytes(tags, 0));
        }
        sqlite3_reset(tags);
        sqlite3_stmt* count = nullptr;
        check(sqlite3_prepare_v2(db, ("SELECT COUNT(*) " + f.text).c_str(), -1, &count, nullptr), db);
        bind(count, f);
        check(sqlite3_step(count), db);
        bytes += static_cast<std::size_t>(sqlite3_column_int64(count, 0));
        sqlite3_finalize(count);
        return bytes;
    }

    std::size_t tag_counts(const char* kind, std::int64_t limit) {
        sqlite3_stmt* st = nullptr;
        if (kind) {
            check(sqlite3_prepare_v2(db, "SELECT tag, COUNT(*) c FROM tags WHERE kind=?1 GROUP BY tag ORDER BY c DESC LIMIT ?2",
                                     -1, &st, nullptr),
                  db);
            sqlite3_bind_text(st, 1, kind, -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(st, 2, limit);
        } else {
            check(sqlite3_prepare_v2(db, "SELECT tag, COUNT(DISTINCT item_id) c FROM tags GROUP BY tag ORDER BY c DESC LIMIT ?1",
                                     -1, &st, nullptr),
                  db);
            sqlite3_bind_int64(st, 1, limit);
        }
        std::size_t n = 0;
        while (sqlite3_step(st) == SQLITE_ROW) n += static_cast<std::size_t>(sqlite3_column_int64(st, 1));
        sqlite3_finalize(st);
        return n;
    }

    static int bind(sqlite3_stmt* st, const gf::store::LibraryFilter& f) {
        int i = 0;
        for (const auto& p : f.params) {
            ++i;
            if (const auto* s = std::get_if<std::string>(&p)) sqlite3_bind_text(st, i, s->c_str(), -1, SQLITE_TRANSIENT);
            else sqlite3_bind_double(st, i, std::get<double>(p));
        }
        return i;
    }
};

void report(const char* name, Figures ours, Figures raw) {
    std::printf("%-34s p50 %8.3f ms  p99 %8.3f ms | raw sqlite3 p50 %8.3f ms  p99 %8.3f ms | ratio %.2fx (target <= 1.3x)\n",
                name, ours.p50_ms, ours.p99_ms, raw.p50_ms, raw.p99_ms, ours.p50_ms / raw.p50_ms);
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    gf::test::TempDir dir("gf-bench-catalog");
    auto path = dir / "catalog.db";
    auto opened = gf::store::open_catalog(path);
    if (!opened) {
        std::fprintf(stderr, "open failed: %s\n", opened.error().c_str());
        return 1;
    }
    auto& catalog = **opened;
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> pick(0, vocabulary - 1);

    auto t0 = Clock::now();
    for (int i = 0; i < item_count; ++i) {
        gf::store::FetchedItem f;
        f.source = "kemono";
        f.source_item_id = "kemono:patreon:" + std::to_string(i);
        f.image_url = "https://img.example/" + std::to_string(i) + ".png";
        f.ext = "png";
        f.meta_json = R"({"title":"post )" + std::to_string(i) + R"(","creator":"c"})";
        f.sha256 = "sha" + std::to_string(i);
        f.local_path = "/cache/sha" + std::to_string(i) + ".png";
        f.served_url = f.image_url;
        for (int t = 0; t < 5; ++t) f.tags.push_back({"tag" + std::to_string(pick(rng)), std::nullopt});
        gf::store::register_item(catalog, f);
        gf::store::ItemOutcome o;
        o.source_item_id = f.source_item_id;
        o.model_version = "model-1";
        o.store_scores = true;
        o.vuzaviz_score = static_cast<float>(i % 100) / 100.0f;
        o.probe = 0.5f;
        o.clip = 0.25f;
        o.heuristic = 0.125f;
        o.domain = i % 2 ? "sculpture" : "painting";
        o.domain_conf = 0.9f;
        o.components_json = R"({"a":0.5,"b":0.25})";
        o.phash = "ffee" + std::to_string(i);
        o.keep = i % 3 == 0;
        o.reasons = o.keep ? "" : "low score";
        o.run_id = "run";
        gf::store::record_outcome(catalog, o);
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("register_item + record_outcome: %d items in %.2f s = %.0f items/s (target >= 10000)\n", item_count,
                secs, item_count / secs);

    RawLibrary raw(path.string());
    gf::store::LibraryQuery unfiltered;
    gf::store::LibraryQuery by_tag;
    by_tag.tag = "tag42";
    auto page_figures = [&](const gf::store::LibraryQuery& q) {
        return measure(200, [&] {
            auto p = gf::store::library_page(catalog, q);
            if (!p) std::exit(1);
        });
    };
    auto raw_page_figures = [&](const gf::store::LibraryQuery& q) {
        auto f = gf::store::build_library_filter(q.q, q.tag, q.material, q.domain, q.min_score, q.kept.value_or(false));
        return measure(200, [&] { raw.page(f, q.limit); });
    };
    report("library_page 120 rows, unfiltered", page_figures(unfiltered), raw_page_figures(unfiltered));
    report("library_page 120 rows, tag filter", page_figures(by_tag), raw_page_figures(by_tag));
    report("tag_counts all kinds, limit 80",
           measure(20, [&] { (void)gf::store::tag_counts(catalog, std::nullopt, 80); }),
           measure(20, [&] { raw.tag_counts(nullptr, 80); }));
    report("tag_counts kind source, limit 80",
           measure(20, [&] { (void)gf::store::tag_counts(catalog, std::string("source"), 80); }),
           measure(20, [&] { raw.tag_counts("source", 80); }));

    std::uniform_int_distribution<int> any_item(0, item_count - 1);
    int hits = 0;
    int calls = 0;
    auto cache = measure(10'000, [&] {
        auto c = gf::store::cached_scores(catalog, "kemono:patreon:" + std::to_string(any_item(rng)), "model-1");
        hits += c.has_value();
        ++calls;
    });
    std::printf("cached_scores hit                  p50 %8.3f ms  p99 %8.3f ms (%d/%d hits)\n", cache.p50_ms,
                cache.p99_ms, hits, calls);
    return 0;
}
