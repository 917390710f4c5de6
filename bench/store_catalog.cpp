// Catalog figures on a generated catalog of 100,000 items (5 tags each,
// scores for all): registration + recording rate (one caller, and 8 callers
// sharing commits), CPU per item, library page and tag-count latency against
// the same SQL run straight through the sqlite3 C API, the write latency of a
// run while the library is read in a loop, the wait for the planner
// statistics after the run, and score-cache hit latency; the write figures
// also against the same statements run straight through the C API.
// GF_BENCH_ITEMS changes the catalog size; --keep <path> leaves the catalog
// there (for the HTTP library benchmark); GF_BENCH_WRITES_ONLY stops after
// the write figures.
#include "generated_catalog.hpp"

#include "store/catalog.hpp"
#include "store/catalog_stats.hpp"
#include "store/items.hpp"
#include "store/library.hpp"
#include "store/scores.hpp"
#include "store/write_statements.hpp"
#include "support/temp_dir.hpp"

#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
int item_count = 100'000;
using gf::bench::write_generated_item;
using gf::bench::write_generated_items;

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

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

    std::size_t page(const gf::store::LibraryFilter& f, std::int64_t limit, std::int64_t offset) {
        std::string sql =
            "SELECT i.item_id, i.source_item_id, i.source, i.local_path, i.phash, s.vuzaviz_score, s.domain, d.keep, "
            "d.manual, i.is_thumbnail, i.meta_json " +
            f.text + " ORDER BY i.last_seen DESC, i.item_id DESC LIMIT ? OFFSET ?";
        sqlite3_stmt* st = nullptr;
        check(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), db);
        int n = bind(st, f);
        sqlite3_bind_int64(st, n + 1, limit);
        sqlite3_bind_int64(st, n + 2, offset);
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

// Registration and recording as the raw C API would run them: the same
// statements in the same two transactions per item, on a copy of the
// catalog, with plain SQLite's own log handling. What SQLite and the file
// system cost for these statements, whoever calls them.
struct RawWriter {
    sqlite3* db = nullptr;
    std::vector<sqlite3_stmt*> prepared;
    sqlite3_stmt *upsert, *find, *have_tags, *tag, *item_id, *scores, *phash, *decision, *begin, *commit;

    explicit RawWriter(const std::string& path) {
        check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr), db);
        for (const char* p : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON",
                              "PRAGMA temp_store=MEMORY", "PRAGMA cache_size=-65536"})
            check(sqlite3_exec(db, p, nullptr, nullptr, nullptr), db);
        namespace sql = gf::store::statements;
        upsert = prepare(sql::item_upsert);
        find = prepare(sql::item_file_fields_match);
        have_tags = prepare(sql::item_tags_of_kind);
        tag = prepare(sql::tag_insert);
        item_id = prepare(sql::item_by_source_id);
        scores = prepare(sql::scores_upsert);
        phash = prepare(sql::phash_update);
        decision = prepare(sql::decision_upsert);
        begin = prepare("BEGIN IMMEDIATE");
        commit = prepare("COMMIT");
    }
    ~RawWriter() {
        for (auto* st : prepared) sqlite3_finalize(st);
        sqlite3_close(db);
    }

    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* st = nullptr;
        check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), db);
        prepared.push_back(st);
        return st;
    }
    void run(sqlite3_stmt* st) {
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        }
        check(rc, db);
        sqlite3_reset(st);
    }
    static void text(sqlite3_stmt* st, int i, const std::string& v) {
        sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    }
    static void text(sqlite3_stmt* st, int i, const std::optional<std::string>& v) {
        if (v) text(st, i, *v);
        else sqlite3_bind_null(st, i);
    }
    static void real(sqlite3_stmt* st, int i, std::optional<double> v) {
        if (v) sqlite3_bind_double(st, i, *v);
        else sqlite3_bind_null(st, i);
    }
    static void file_fields(sqlite3_stmt* st, int first, const gf::store::FetchedItem& f) {
        text(st, first, f.sha256);
        text(st, first + 1, f.local_path);
        text(st, first + 2, f.served_url);
        sqlite3_bind_int(st, first + 3, f.is_thumbnail ? 1 : 0);
        sqlite3_bind_null(st, first + 4);
        sqlite3_bind_null(st, first + 5);
    }
    std::int64_t item_of(const std::string& source_item_id) {
        text(item_id, 1, source_item_id);
        if (sqlite3_step(item_id) != SQLITE_ROW) {
            std::fprintf(stderr, "raw: %s not found\n", source_item_id.c_str());
            std::exit(1);
        }
        auto id = sqlite3_column_int64(item_id, 0);
        sqlite3_reset(item_id);
        return id;
    }
    void tags(std::int64_t id, const char* kind, const std::vector<std::string>& names) {
        sqlite3_bind_int64(have_tags, 1, id);
        sqlite3_bind_text(have_tags, 2, kind, -1, SQLITE_STATIC);
        run(have_tags);
        sqlite3_bind_int64(tag, 1, id);
        sqlite3_bind_text(tag, 3, kind, -1, SQLITE_STATIC);
        sqlite3_bind_null(tag, 4);
        for (const auto& n : names) {
            text(tag, 2, n);
            run(tag);
        }
    }

    void write(const gf::store::FetchedItem& f, const gf::store::ItemOutcome& o) {
        const auto now = static_cast<std::int64_t>(std::time(nullptr));
        run(begin);
        text(upsert, 1, f.source);
        text(upsert, 2, f.source_item_id);
        text(upsert, 3, f.image_url);
        text(upsert, 4, f.ext);
        text(upsert, 5, f.meta_json);
        sqlite3_bind_int64(upsert, 6, now);
        file_fields(upsert, 7, f);
        run(upsert);
        text(find, 1, f.source_item_id);
        file_fields(find, 2, f);
        check(sqlite3_step(find), db);
        const auto id = sqlite3_column_int64(find, 0);
        sqlite3_reset(find);
        std::vector<std::string> names;
        // The catalog keeps a tag named twice once.
        for (const auto& t : f.tags)
            if (std::find(names.begin(), names.end(), t.tag) == names.end()) names.push_back(t.tag);
        tags(id, "source", names);
        run(commit);

        run(begin);
        const auto known = item_of(o.source_item_id);
        sqlite3_bind_int64(scores, 1, known);
        text(scores, 2, o.model_version);
        sqlite3_bind_int64(scores, 3, now);
        real(scores, 4, o.scores.vuzaviz_score);
        real(scores, 5, o.scores.probe);
        real(scores, 6, o.scores.clip);
        real(scores, 7, o.scores.heuristic);
        for (int i : {8, 9, 10, 14, 15, 16, 17}) sqlite3_bind_null(scores, i);
        text(scores, 11, o.scores.domain);
        real(scores, 12, o.scores.domain_conf);
        text(scores, 13, o.scores.components_json);
        run(scores);
        sqlite3_bind_int64(phash, 1, known);
        text(phash, 2, o.phash);
        run(phash);
        tags(known, "domain", {*o.scores.domain});
        sqlite3_bind_int64(decision, 1, known);
        sqlite3_bind_int(decision, 2, o.keep ? 1 : 0);
        sqlite3_bind_int(decision, 3, 0);
        text(decision, 4, o.reasons);
        text(decision, 5, o.run_id);
        sqlite3_bind_int64(decision, 6, now);
        run(decision);
        run(commit);
    }
};

// A copy of the catalog as it stands, through SQLite's own backup.
void copy_catalog(const std::string& from, const std::string& to) {
    sqlite3* src = nullptr;
    sqlite3* dst = nullptr;
    check(sqlite3_open_v2(from.c_str(), &src, SQLITE_OPEN_READONLY, nullptr), src);
    check(sqlite3_open_v2(to.c_str(), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), dst);
    sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
    if (!b || sqlite3_backup_step(b, -1) != SQLITE_DONE) {
        std::fprintf(stderr, "copy failed: %s\n", sqlite3_errmsg(dst));
        std::exit(1);
    }
    sqlite3_backup_finish(b);
    sqlite3_close(dst);
    sqlite3_close(src);
}

void report(const char* name, Figures ours, Figures raw, double target_ms) {
    std::printf("%-40s p50 %8.3f ms  p99 %8.3f ms | raw sqlite3 p50 %8.3f ms  p99 %8.3f ms | target p50 <= %.0f ms\n",
                name, ours.p50_ms, ours.p99_ms, raw.p50_ms, raw.p99_ms, target_ms);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (const char* n = std::getenv("GF_BENCH_ITEMS")) item_count = std::max(1000, std::atoi(n));
    const char* keep = argc == 3 && std::strcmp(argv[1], "--keep") == 0 ? argv[2] : nullptr;
    gf::test::TempDir dir("gf-bench-catalog");
    auto path = keep ? std::filesystem::path(keep) : dir / "catalog.db";
    auto opened = gf::store::open_catalog(path);
    if (!opened) {
        std::fprintf(stderr, "open failed: %s\n", opened.error().c_str());
        return 1;
    }
    auto& catalog = **opened;
    std::mt19937 rng(42);

    // Both write figures are taken on the full-size catalog (the index pages
    // an item touches are spread over that many items), so the catalog is
    // first filled to within `measured` items of its size by 8 callers.
    constexpr int writers = 8;
    const int measured = std::min(item_count / 2, 10'000);
    auto run_writers = [&](int from, int to, int n) { write_generated_items(catalog, from, to, n); };
    const int filled = item_count - 2 * measured;
    auto t0 = Clock::now();
    run_writers(0, filled, writers);
    std::printf("filled %d items in %.2f s\n", filled, std::chrono::duration<double>(Clock::now() - t0).count());

    // One caller: every item committed twice, nobody to share a commit with.
    t0 = Clock::now();
    double c0 = cpu_seconds();

    // Each item's time too: a write that waits while the log is copied back
    // shows at the tail.
    std::vector<double> item_ms;
    item_ms.reserve(static_cast<std::size_t>(measured));
    for (int i = filled; i < filled + measured; ++i) {
        const auto w0 = Clock::now();
        write_generated_item(catalog, i, rng);
        item_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - w0).count());
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = cpu_seconds() - c0;
    std::sort(item_ms.begin(), item_ms.end());
    std::printf("register_item + record_outcome, 1 caller: %d items in %.2f s = %.0f items/s, CPU %.1f us/item "
                "(target CPU <= 50 us); per item p99 %.2f ms, max %.2f ms\n",
                measured, secs, measured / secs, cpu / measured * 1e6, item_ms[item_ms.size() * 99 / 100],
                item_ms.back());

    // The curate run's shape: several download and classify workers write at
    // once; each returns only after the commit holding its item.
    const auto commits_before = catalog.commits();
    t0 = Clock::now();
    c0 = cpu_seconds();
    run_writers(filled + measured, item_count, writers);
    secs = std::chrono::duration<double>(Clock::now() - t0).count();
    cpu = cpu_seconds() - c0;
    std::printf("register_item + record_outcome, %d callers: %d items in %.2f s = %.0f items/s, CPU %.1f us/item, "
                "%.1f writes per commit (target >= 5000 items/s)\n",
                writers, measured, secs, measured / secs, cpu / measured * 1e6,
                2.0 * measured / static_cast<double>(catalog.commits() - commits_before));

    // After the run has gone quiet the planner statistics are rebuilt beside
    // the writer (given up whenever a writer comes).
    {
        const auto quiet = Clock::now();
        const auto before = catalog.statistics_refreshed();
        while (catalog.statistics_refreshed() == before && Clock::now() - quiet < std::chrono::seconds(20))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::printf("planner statistics rebuilt %.2f s after the run's last write (%s)\n",
                    std::chrono::duration<double>(Clock::now() - quiet).count(),
                    catalog.statistics_refreshed() != before ? "done" : "not done within 20 s");
    }

    // The same statements straight through the C API, on a copy of the
    // catalog as it now stands: SQLite's own cost for them.
    {
        const auto copy = (dir / "raw-copy.db").string();
        copy_catalog(path.string(), copy);
        RawWriter raw(copy);
        std::mt19937 r(11);
        // Untimed first items: the copy's pages are not yet in the
        // connection's cache, as the catalog's are.
        const int warm = measured / 5;
        for (int i = item_count + measured; i < item_count + measured + warm; ++i) raw.write(gf::bench::generated_item(i, r), gf::bench::generated_outcome(i));
        t0 = Clock::now();
        c0 = cpu_seconds();
        for (int i = item_count; i < item_count + measured; ++i) raw.write(gf::bench::generated_item(i, r), gf::bench::generated_outcome(i));
        secs = std::chrono::duration<double>(Clock::now() - t0).count();
        cpu = cpu_seconds() - c0;
        std::printf("raw sqlite3, the same statements, 1 caller: %d items in %.2f s = %.0f items/s, CPU %.1f us/item\n",
                    measured, secs, measured / secs, cpu / measured * 1e6);
    }

    // GF_BENCH_WRITES_ONLY: stop after the write figures (for profiling them).
    if (std::getenv("GF_BENCH_WRITES_ONLY")) return 0;

    RawLibrary raw(path.string());
    auto Q = [](auto f) {
        gf::store::LibraryQuery q;
        f(q);
        return q;
    };
    struct PageCase {
        const char* name;
        gf::store::LibraryQuery q;
        double target_ms;
    };
    const PageCase pages[] = {
        {"library_page 120 rows, unfiltered", {}, 20},
        {"library_page 120 rows, tag filter", Q([](auto& q) { q.tag = "tag42"; }), 20},
        {"library_page 120 rows, text filter", Q([](auto& q) { q.q = "artist42\""; }), 20},
        {"library_page 120 rows, offset 90000", Q([](auto& q) { q.offset = 90'000; }), 60},
    };
    for (const auto& pc : pages) {
        auto ours = measure(100, [&] {
            auto p = gf::store::library_page(catalog, pc.q);
            if (!p) std::exit(1);
        });
        auto f = gf::store::build_library_filter(pc.q.q, pc.q.tag, pc.q.material, pc.q.domain, pc.q.min_score,
                                                 pc.q.kept.value_or(false));
        auto theirs = measure(100, [&] { raw.page(f, pc.q.limit, pc.q.offset); });
        report(pc.name, ours, theirs, pc.target_ms);
    }
    report("tag_counts all kinds, limit 80",
           measure(20, [&] { (void)gf::store::tag_counts(catalog, std::nullopt, 80); }),
           measure(20, [&] { raw.tag_counts(nullptr, 80); }), 200);
    report("tag_counts kind source, limit 80",
           measure(20, [&] { (void)gf::store::tag_counts(catalog, std::string("source"), 80); }),
           measure(20, [&] { raw.tag_counts("source", 80); }), 20);
    report("tag_counts kind domain, limit 80",
           measure(20, [&] { (void)gf::store::tag_counts(catalog, std::string("domain"), 80); }),
           measure(20, [&] { raw.tag_counts("domain", 80); }), 20);

    // A run writing at full speed while the library is browsed: the latency
    // of each of the run's writes, with readers asking for pages, tag counts
    // and statistics in a loop all the while.
    {
        std::atomic<bool> stop{false};
        std::atomic<int> reads{0};
        std::vector<std::thread> readers;
        for (int k = 0; k < 3; ++k)
            readers.emplace_back([&, k] {
                while (!stop) {
                    if (k == 0) (void)gf::store::library_page(catalog, gf::store::LibraryQuery{});
                    if (k == 1) (void)gf::store::tag_counts(catalog, std::nullopt, 80);
                    if (k == 2) (void)gf::store::catalog_stats(catalog);
                    ++reads;
                }
            });
        std::vector<double> ms;
        std::mt19937 r(7);
        for (int i = 0; i < 2000; ++i) {
            auto w0 = Clock::now();
            write_generated_item(catalog, item_count + i, r);
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - w0).count());
        }
        stop = true;
        for (auto& t : readers) t.join();
        std::sort(ms.begin(), ms.end());
        std::printf("run write while library reads loop      p50 %8.3f ms  p99 %8.3f ms  max %8.3f ms (%d reads) "
                    "| target p99 <= 50 ms\n",
                    ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back(), reads.load());
    }

    std::uniform_int_distribution<int> any_item(0, item_count - 1);
    int hits = 0;
    int calls = 0;
    auto cache = measure(10'000, [&] {
        auto c = gf::store::cached_scores(catalog, "kemono:patreon:" + std::to_string(any_item(rng)), "model-1");
        hits += c.has_value();
        ++calls;
    });
    std::printf("cached_scores hit                        p50 %8.3f ms  p99 %8.3f ms (%d/%d hits)\n", cache.p50_ms,
                cache.p99_ms, hits, calls);
    return 0;
}
