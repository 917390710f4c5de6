// The library at a million items: a generated catalog (8.7 tags an item, 17k
// distinct source tags, scores, decisions, materials and user tags), written
// straight through SQLite without the catalog's counts and text index, then
// opened as the program opens it (which builds them), then every filter the
// library page offers, text searches and tag counts, p50/p99 at rest and
// while a run writes, beside sqlite3's own floor: the listing's and the tag
// counts' plain statements run through the C API on the same file.
// GF_BENCH_ITEMS changes the size (default 1,000,000); GF_BENCH_KEEP=<path>
// leaves the catalog there.
#include "generated_catalog.hpp"

#include "store/catalog.hpp"
#include "store/library.hpp"
#include "store/library_query.hpp"
#include "support/temp_dir.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Takes the result of an open, a prepare or a step, so a row and the end of the rows pass as well
// as plain success. Anything else ends the whole program, which leaves callers with no error path.
void check(int rc, sqlite3* db) {
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
}

// The machine's load beside the figures: they are only comparable at a like one.
std::string load_average() {
    std::FILE* f = std::fopen("/proc/loadavg", "r");
    if (!f) return "?";
    char text[64] = {};
    const bool read = std::fgets(text, sizeof text, f) != nullptr;
    std::fclose(f);
    std::string s = read ? text : "?";
    // The nested searches find the third space, which keeps the three averages: "0.52 0.58 0.59
    // 1/389 1234" becomes "0.52 0.58 0.59". In "?" no space is found, npos + 1 wraps to 0, and the
    // last search gives npos again, so the text is returned whole.
    return s.substr(0, s.find(' ', s.find(' ', s.find(' ') + 1) + 1));
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Figures {
    double p50_ms;
    double p99_ms;
    double first_ms;  // the untimed first call's
};

// Calls fn once more than reps, and reps must be at least 1, since the figures index into the
// sorted times. Anything fn counts for itself includes the first, untimed call.
Figures measure(int reps, const std::function<void()>& fn) {
    // Untimed: whichever side went first would pay for the other's pages
    // (and a kept filter is counted in full at its first read).
    const auto first = Clock::now();
    fn();
    const double first_ms = std::chrono::duration<double, std::milli>(Clock::now() - first).count();
    std::vector<double> ms;
    for (int i = 0; i < reps; ++i) {
        auto t0 = Clock::now();
        fn();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    // With few repetitions the p99 is simply the slowest: 40 times give index 39, and 5 times give
    // 5 * 99 / 100 = 4, both the last. The median is index 20 of 40 and index 2 of 5.
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], first_ms};
}

// Owns one connection, closed on destruction. Statements from prepare belong to the caller and
// must be finalized first, because sqlite3_close refuses to close a connection that still has
// some. It is opened without SQLite's own mutex, so only one thread may use it at a time.
struct Raw {
    sqlite3* db = nullptr;
    explicit Raw(const std::string& path) {
        check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr),
              db);
    }
    ~Raw() { sqlite3_close(db); }
    // The text may hold several statements separated by semicolons; they run in order, and the
    // first failure ends the program.
    void exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::fprintf(stderr, "sqlite: %s in %s\n", err ? err : "?", sql.c_str());
            std::exit(1);
        }
    }
    sqlite3_stmt* prepare(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        check(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), db);
        return st;
    }
    // Binds the filter's values in order to the placeholders from 1 up and returns the last number
    // used, so the caller can go on from there. With two filter values, page puts the limit at 3
    // and the offset at 4.
    static int bind(sqlite3_stmt* st, const gf::store::LibraryFilter& f) {
        int i = 0;
        for (const auto& p : f.params) {
            ++i;
            // SQLITE_TRANSIENT makes SQLite copy the text, so the filter need not outlive the
            // statement.
            if (const auto* s = std::get_if<std::string>(&p)) sqlite3_bind_text(st, i, s->c_str(), -1, SQLITE_TRANSIENT);
            else sqlite3_bind_double(st, i, std::get<double>(p));
        }
        return i;
    }
    // The listing's plain statements: the page, a tag statement per row, the count.
    void page(const gf::store::LibraryQuery& q) {
        // The filter comes from the library's own builder, so the floor runs the same conditions
        // as the case it stands beside. A query that does not set kept is treated as kept=false.
        const auto f = gf::store::build_library_filter(q.q, q.tag, q.material, q.domain, q.min_score, q.kept.value_or(false));
        // The filter text begins at FROM, which is why it can follow this column list here and
        // COUNT(*) below. The item id breaks ties in last_seen, so the order is fixed.
        sqlite3_stmt* st = prepare("SELECT i.item_id, i.source_item_id, i.source, i.local_path, i.phash, s.vuzaviz_score, "
                                   "s.domain, d.keep, d.manual, i.is_thumbnail, i.meta_json " +
                                   f.text + " ORDER BY i.last_seen DESC, i.item_id DESC LIMIT ? OFFSET ?");
        const int n = bind(st, f);
        sqlite3_bind_int64(st, n + 1, q.limit);
        sqlite3_bind_int64(st, n + 2, q.offset);
        std::vector<std::int64_t> ids;
        while (sqlite3_step(st) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(st, 0));
        sqlite3_finalize(st);
        sqlite3_stmt* tags = prepare("SELECT tag, kind FROM tags WHERE item_id=?1 ORDER BY kind, tag");
        for (auto id : ids) {
            // A statement that has been stepped must be reset before it can take a new value;
            // without this the next bind would be refused. On the first pass it does nothing.
            sqlite3_reset(tags);
            sqlite3_bind_int64(tags, 1, id);
            // The rows are thrown away: stepping through them is the work being timed.
            while (sqlite3_step(tags) == SQLITE_ROW) {
            }
        }
        sqlite3_finalize(tags);
        // Counts all matches, without the page's limit, so the filter's values are bound again and
        // no more. An aggregate like this gives one row, hence the single step.
        sqlite3_stmt* count = prepare("SELECT COUNT(*) " + f.text);
        bind(count, f);
        check(sqlite3_step(count), db);
        sqlite3_finalize(count);
    }
    // A null kind counts over all kinds. An item may then hold one tag under two kinds, so items
    // are counted distinctly; within a single kind plain rows are counted.
    void tag_counts(const char* kind) {
        sqlite3_stmt* st =
            kind ? prepare("SELECT tag, COUNT(*) c FROM tags WHERE kind=?1 GROUP BY tag ORDER BY c DESC LIMIT 80")
                 : prepare("SELECT tag, COUNT(DISTINCT item_id) c FROM tags GROUP BY tag ORDER BY c DESC LIMIT 80");
        if (kind) sqlite3_bind_text(st, 1, kind, -1, SQLITE_STATIC);
        while (sqlite3_step(st) == SQLITE_ROW) {
        }
        sqlite3_finalize(st);
    }
};

constexpr int source_tags = 17'000;
constexpr int creators = 5'000;
const char* const domains[] = {"3d_render", "2d_art", "photo"};
const char* const materials[] = {"marble", "bronze", "granite", "basalt", "limestone", "clay"};
const char* const user_words[] = {"favourite", "reference", "print", "wallpaper", "later"};

// Source tag ranks by a long tail (rank r drawn with weight about 1/(r+1)):
// the head tag is on half the items, the median one on a few dozen.
int source_rank(std::mt19937& rng) {
    // The exponential of a uniform draw spreads ranks evenly on a log scale. A draw of 0 gives
    // exp(0) - 1 = rank 0; a draw of 0.5 gives the square root of 17,001, about 130.4, cut to 130,
    // so rank 129. The min holds the result inside the range should rounding reach the upper end.
    std::uniform_real_distribution<double> u(0, 1);
    return std::min(source_tags - 1, static_cast<int>(std::exp(u(rng) * std::log(source_tags + 1.0))) - 1);
}

// The catalog's tables as the program makes them, filled in one transaction
// with neither the counts nor the text index, as an older catalog has them.
void generate(const std::string& path, int items) {
    {
        // Opened only to create the tables; the scope closes it before the raw connection starts
        // dropping some of them.
        auto made = gf::store::open_catalog(path);
        if (!made) {
            std::fprintf(stderr, "open failed: %s\n", made.error().c_str());
            std::exit(1);
        }
    }
    Raw raw(path);
    // Only the journal mode stays with the file. The other settings last as long as this
    // connection, so they speed up the filling without touching the later measurements.
    raw.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF; PRAGMA cache_size=-1000000; PRAGMA temp_store=MEMORY");
    sqlite3_stmt* triggers = raw.prepare("SELECT name FROM sqlite_master WHERE type='trigger'");
    std::vector<std::string> names;
    // The names are collected and the statement finalized before anything is dropped, because the
    // schema table should not be under a read while the schema changes.
    while (sqlite3_step(triggers) == SQLITE_ROW)
        names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(triggers, 0)));
    sqlite3_finalize(triggers);
    // Triggers left in place would fire on each of the inserts below.
    for (const auto& n : names) raw.exec("DROP TRIGGER " + n);
    // With these tables gone, the first open in main has them to build, and that is what it times.
    raw.exec("DROP TABLE counted_totals; DROP TABLE counted_tag_kinds; DROP TABLE counted_tags; DROP TABLE counted_facets;"
             " DROP TABLE items_text");
    raw.exec("BEGIN");
    sqlite3_stmt* item = raw.prepare(
        "INSERT INTO items (item_id, source, source_item_id, image_url, sha256, ext, local_path, meta_json, first_seen, "
        "last_seen) VALUES (?1, 'kemono', ?2, ?3, ?4, 'png', ?5, ?6, ?7, ?7)");
    // The source ranks are drawn independently, so one item can draw the same tag twice; OR IGNORE
    // drops the repeat instead of failing the run.
    sqlite3_stmt* tag = raw.prepare("INSERT OR IGNORE INTO tags (item_id, tag, kind, score) VALUES (?1, ?2, ?3, ?4)");
    sqlite3_stmt* score = raw.prepare(
        "INSERT INTO scores (item_id, model_version, vuzaviz_score, domain, domain_conf, updated) VALUES (?1, 'm', ?2, ?3, 0.9, ?4)");
    sqlite3_stmt* decision =
        raw.prepare("INSERT INTO decisions (item_id, keep, manual, reasons, run_id, ts) VALUES (?1, ?2, 0, '', 'run', ?3)");
    // A reset keeps the bound values. That lets the item id be bound once for all of an item's
    // tags, but it also means a column left unbound would carry the previous item's value.
    auto run = [&](sqlite3_stmt* st) {
        check(sqlite3_step(st), raw.db);
        sqlite3_reset(st);
    };
    auto text = [](sqlite3_stmt* st, int i, const std::string& v) {
        sqlite3_bind_text(st, i, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    };
    // The fixed seed gives the same catalog for the same size. Each draw moves the sequence on, so
    // adding or removing one changes everything generated after it.
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(0, 1);
    const auto t0 = Clock::now();
    std::int64_t tag_rows = 0;
    for (int i = 1; i <= items; ++i) {
        // Times rise with the item number, so the listing, newest first, returns the highest
        // numbers first.
        const std::int64_t t = 1'600'000'000 + i;
        sqlite3_bind_int64(item, 1, i);
        text(item, 2, "kemono:patreon:" + std::to_string(i));
        text(item, 3, "https://img.example/" + std::to_string(i) + ".png");
        text(item, 4, "sha" + std::to_string(i));
        // About 3% of the items have no local path. The null has to be bound explicitly, or the
        // path of the item before would be written again.
        if (u(rng) < 0.97) text(item, 5, "/cache/sha" + std::to_string(i) + ".png");
        else sqlite3_bind_null(item, 5);
        // The search cases rely on this text: creators run from artist0 to artist4999, and every
        // sixth title holds "marble", as in "post 12 marble".
        text(item, 6, R"({"creator":"artist)" + std::to_string(static_cast<int>(u(rng) * creators)) +
                          R"(","title":"post )" + std::to_string(i) + " " + materials[i % 6] +
                          R"(","published":"2023-01-01T00:00:00"})");
        sqlite3_bind_int64(item, 7, t);
        run(item);
        sqlite3_bind_int64(tag, 1, i);
        // A negative score means none and is stored as null.
        auto add_tag = [&](const std::string& name, const char* kind, double s) {
            text(tag, 2, name);
            sqlite3_bind_text(tag, 3, kind, -1, SQLITE_STATIC);
            if (s >= 0) sqlite3_bind_double(tag, 4, s);
            else sqlite3_bind_null(tag, 4);
            run(tag);
            // An ignored repeat changes no row and adds 0, so the printed average counts the tags
            // stored, not the tags drawn.
            tag_rows += sqlite3_changes(raw.db);
        };
        // Seven or eight draws with equal chance, 7.5 on average before repeats are dropped.
        const int n_source = u(rng) < 0.5 ? 7 : 8;
        for (int k = 0; k < n_source; ++k) add_tag("tag" + std::to_string(source_rank(rng)), "source", -1);
        if (u(rng) < 0.02) add_tag(user_words[i % 5], "user", -1);
        // The remaining tenth gets no score, domain, material or decision, so filters on those
        // must cope with items that lack the rows.
        if (u(rng) < 0.9) {
            // The second draw happens only when the first misses: 40% 3d_render, then 0.6 * 0.6 =
            // 36% 2d_art, and the remaining 24% photo.
            const char* domain = domains[u(rng) < 0.4 ? 0 : u(rng) < 0.6 ? 1 : 2];
            sqlite3_bind_int64(score, 1, i);
            sqlite3_bind_double(score, 2, u(rng));
            sqlite3_bind_text(score, 3, domain, -1, SQLITE_STATIC);
            sqlite3_bind_int64(score, 4, t);
            run(score);
            // The domain is stored twice, in the score row and as a tag, so the tag counts for
            // that kind have something to count.
            add_tag(domain, "domain", -1);
            // Two separate tries, so an item has none, one or two materials; when both pick the
            // same one, the second is ignored.
            if (u(rng) < 0.4) add_tag(materials[static_cast<int>(u(rng) * 6)], "material", u(rng));
            if (u(rng) < 0.4) add_tag(materials[static_cast<int>(u(rng) * 6)], "material", u(rng));
            sqlite3_bind_int64(decision, 1, i);
            sqlite3_bind_int(decision, 2, u(rng) < 1.0 / 3 ? 1 : 0);
            sqlite3_bind_int64(decision, 3, t);
            run(decision);
        }
    }
    raw.exec("COMMIT");
    // All four must be finalized before the raw connection closes at the end of this function.
    for (auto* st : {item, tag, score, decision}) sqlite3_finalize(st);
    // Moves the rows from the write-ahead log into the database file and empties the log, so the
    // opens timed later do not start with a large one.
    raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    std::printf("generated %d items, %.2f tags an item, in %.1f s\n", items, static_cast<double>(tag_rows) / items,
                seconds_since(t0));
}

// The ratio divides the two p99s, so below 1 the library beat the plain statements. At the
// repetition counts used here it compares slowest with slowest, and one disturbed call can move
// it.
void report(const char* name, Figures ours, Figures floor) {
    std::printf("%-44s p50 %8.2f ms  p99 %8.2f ms | sqlite3 floor p50 %8.2f ms  p99 %8.2f ms | p99 %.3fx the floor"
                " | first read %8.2f ms\n",
                name, ours.p50_ms, ours.p99_ms, floor.p50_ms, floor.p99_ms, ours.p99_ms / floor.p99_ms, ours.first_ms);
}

}  // namespace

// The order matters: the opens are timed first, the figures at rest next, and the writers come
// last because they add items to the catalog.
int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int items = 1'000'000;
    // The floor of 10,000 also catches text that is not a number, which atoi turns into 0.
    if (const char* n = std::getenv("GF_BENCH_ITEMS")) items = std::max(10'000, std::atoi(n));
    gf::test::TempDir dir("gf-bench-million");
    // GF_BENCH_KEEP=<path>: the catalog is made there and left behind, or
    // used again when a run left it there.
    const char* keep = std::getenv("GF_BENCH_KEEP");
    // The size of a catalog used again is not read from it. GF_BENCH_ITEMS has to match the size
    // it was made with, as the printed figures and the writers' item numbers start from that
    // value.
    const std::string path = keep ? std::string(keep) : (dir / "catalog.db").string();
    if (keep && std::filesystem::exists(path)) std::printf("using the catalog left at %s\n", keep);
    else generate(path, items);
    // GF_BENCH_ONLY=<text>: only the cases whose name holds it.
    const char* only = std::getenv("GF_BENCH_ONLY");
    auto chosen = [&](const char* name) { return !only || std::string_view(name).find(only) != std::string_view::npos; };

    // The first open builds the counts and the text index; a second with the
    // counts alone missing (as after an upgrade that adds one) times them.
    auto t0 = Clock::now();
    { auto first = gf::store::open_catalog(path); }
    std::printf("first open, counts and text index built: %.1f s\n", seconds_since(t0));
    {
        Raw raw(path);
        // Drops one of the tables of counts and leaves the text index alone. The raw connection is
        // closed before the clock starts again.
        raw.exec("DROP TABLE counted_totals");
    }
    t0 = Clock::now();
    auto opened = gf::store::open_catalog(path);
    std::printf("open with the counts missing: %.1f s (target <= 10 s at 1M)\n", seconds_since(t0));
    if (!opened) return 1;
    auto& catalog = **opened;

    // Applies a change to a default query, so each case below names only the fields it sets and
    // the rest keep their defaults.
    auto Q = [](auto f) {
        gf::store::LibraryQuery q;
        f(q);
        return q;
    };
    struct Case {
        const char* name;
        gf::store::LibraryQuery q;
    };
    const Case cases[] = {
        {"unfiltered", {}},
        {"kept=true", Q([](auto& q) { q.kept = true; })},
        {"domain=photo", Q([](auto& q) { q.domain = "photo"; })},
        {"min_score=0.9", Q([](auto& q) { q.min_score = 0.9; })},
        {"min_score=0.87", Q([](auto& q) { q.min_score = 0.87; })},
        {"domain=3d_render min_score=0.5 kept=true", Q([](auto& q) {
             q.domain = "3d_render";
             q.min_score = 0.5;
             q.kept = true;
         })},
        {"tag=tag0 (head tag)", Q([](auto& q) { q.tag = "tag0"; })},
        {"tag=tag200", Q([](auto& q) { q.tag = "tag200"; })},
        {"user tag=favourite", Q([](auto& q) { q.tag = "favourite"; })},
        {"material=marble", Q([](auto& q) { q.material = "marble"; })},
        {"tag=tag200 material=marble", Q([](auto& q) {
             q.tag = "tag200";
             q.material = "marble";
         })},
        {"tag=tag200 kept=true", Q([](auto& q) {
             q.tag = "tag200";
             q.kept = true;
         })},
        {"tag=tag0 kept=true", Q([](auto& q) {
             q.tag = "tag0";
             q.kept = true;
         })},
        {"material=marble domain=photo min_score=0.5", Q([](auto& q) {
             q.material = "marble";
             q.domain = "photo";
             q.min_score = 0.5;
         })},
        {"q=artist1234", Q([](auto& q) { q.q = "artist1234"; })},
        {"q=post 123456", Q([](auto& q) { q.q = "post 123456"; })},
        {"q=artist1234 kept=true", Q([](auto& q) {
             q.q = "artist1234";
             q.kept = true;
         })},
        {"q=ar (two characters, scanned)", Q([](auto& q) { q.q = "ar"; })},
        // Broad texts: a sixth of the items, nearly all, every one.
        {"q=marble (broad)", Q([](auto& q) { q.q = "marble"; })},
        {"q=post 1 (broad)", Q([](auto& q) { q.q = "post 1"; })},
        {"q=artist (every item)", Q([](auto& q) { q.q = "artist"; })},
        {"tag=tag0 min_score=0.5", Q([](auto& q) {
             q.tag = "tag0";
             q.min_score = 0.5;
         })},
        {"tag=tag0 material=marble", Q([](auto& q) {
             q.tag = "tag0";
             q.material = "marble";
         })},
    };
    // A second connection on the same file, kept open through the floor runs so that they do not
    // pay for opening it. The catalog stays open beside it.
    Raw raw(path);
    constexpr int reps = 40;
    constexpr int floor_reps = 5;
    std::printf("-- at rest, %d items, load %s (the machine is shared with other builds: compare ratios)\n", items,
                load_average().c_str());
    for (const auto& c : cases) {
        if (!chosen(c.name)) continue;
        auto ours = measure(reps, [&] {
            // A failed page ends the program, so that a quick error is never counted as a quick
            // answer.
            if (!gf::store::library_page(catalog, c.q)) std::exit(1);
        });
        auto floor = measure(floor_reps, [&] { raw.page(c.q); });
        report(c.name, ours, floor);
    }
    for (const char* kind : {"source", "material", "user", "domain"}) {
        const std::string name = std::string("tag counts kind=") + kind;
        // Both sides are limited to 80 tags: here by the argument, in the plain statement by its
        // LIMIT.
        report(name.c_str(), measure(reps, [&] { (void)gf::store::tag_counts(catalog, std::string(kind), 80); }),
               measure(floor_reps, [&] { raw.tag_counts(kind); }));
    }
    report("tag counts all kinds", measure(reps, [&] { (void)gf::store::tag_counts(catalog, std::nullopt, 80); }),
           measure(floor_reps, [&] { raw.tag_counts(nullptr); }));

    // During a run: 8 writers register and record items as a run does.
    std::printf("-- while 8 writers register and record items, load %s\n", load_average().c_str());
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 8; ++w)
        writers.emplace_back([&, w] {
            std::mt19937 r(static_cast<unsigned>(w) + 100);
            // Each writer starts one further on and steps by 8, so no two share a number. After
            // 1,000,000 items, writer 0 takes 1000001 and 1000009, writer 1 takes 1000002 and
            // 1000010.
            for (int i = items + 1 + w; !stop; i += 8) {
                gf::bench::write_generated_item(catalog, i, r);
                ++written;
            }
        });
    const auto run_started = Clock::now();
    // The same cases again, now without the floor; compare them with the figures at rest.
    for (const auto& c : cases) {
        if (!chosen(c.name)) continue;
        int stale = 0;
        auto ours = measure(reps, [&] {
            auto page = gf::store::library_page(catalog, c.q);
            if (!page) std::exit(1);
            // Counts the pages whose total was marked stale. The untimed first call is included,
            // which is why the line below prints it out of reps + 1, that is 41.
            stale += page->total_stale ? 1 : 0;
        });
        std::printf("%-44s p50 %8.2f ms  p99 %8.2f ms | total marked stale in %d of %d | first read %8.2f ms\n",
                    c.name, ours.p50_ms, ours.p99_ms, stale, reps + 1, ours.first_ms);
    }
    // The flag is looked at between items, so each writer finishes the item in hand before it can
    // be joined. The count is final only after the joins.
    stop = true;
    for (auto& t : writers) t.join();
    std::printf("the run wrote %d items meanwhile (%.0f items/s), load %s\n", written.load(),
                written / seconds_since(run_started), load_average().c_str());
    return 0;
}
