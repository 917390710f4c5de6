#include "catalog_fixture.hpp"

#include "store/library.hpp"
#include "store/read_transaction.hpp"
#include "store/sql_values.hpp"
#include "store/user_tags.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace gf::store::test {
namespace {

using Tags = std::vector<std::pair<std::string, std::string>>;  // tag, kind

FetchedItem fetched(const std::string& id) {
    FetchedItem f;
    f.source = "kemono";
    f.source_item_id = id;
    f.sha256 = "sha-" + id;
    f.local_path = "/cache/" + id + ".png";
    f.tags = {{"Stone", std::nullopt}};
    return f;
}

TEST_F(CatalogTest, ConcurrentWritersReturnOnlyOnceTheirItemIsCommitted) {
    // What another program (or a reader connection) sees the moment a call
    // returns: the item with its tags, whichever commit carried it.
    constexpr int threads = 8;
    constexpr int per_thread = 40;
    std::atomic<int> missing{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            SQLite::Database other((dir / "catalog.db").string(), SQLite::OPEN_READONLY);
            for (int i = 0; i < per_thread; ++i) {
                const std::string id = "kemono:" + std::to_string(t) + "-" + std::to_string(i);
                if (!register_item(*catalog, fetched(id))) ++missing;
                SQLite::Statement q(other, "SELECT COUNT(*) FROM items i JOIN tags t ON t.item_id = i.item_id"
                                           " WHERE i.source_item_id = ?1 AND t.tag = 'stone'");
                q.bind(1, id);
                q.executeStep();
                if (q.getColumn(0).getInt() != 1) ++missing;
            }
        });
    for (auto& t : pool) t.join();
    EXPECT_EQ(missing.load(), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM items"), threads * per_thread);
    EXPECT_LE(catalog->commits(), static_cast<std::uint64_t>(threads * per_thread));
}

TEST_F(CatalogTest, EveryWriterOfSharedCommitsIsWokenWithItsOwnResult) {
    // Writes so small that commits hold many writers each, the writers of
    // one woken while others already queue again: a wake-up lost leaves a
    // writer asleep for good, and the watchdog says so rather than hang.
    constexpr int threads = 16;
    constexpr int per_thread = 300;
    const auto commits_before = catalog->commits();
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> pool;
    {
        // The first commit, once the connection is let go, holds them all.
        auto held = lock_catalog(*catalog);
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                ++started;
                for (int i = 0; i < per_thread; ++i) {
                    const int n = t * per_thread + i;
                    const bool fails = n % 7 == 0;
                    auto r = catalog->write([n, fails](CatalogGuard&) -> CatalogResult<void> {
                        if (fails) return std::unexpected(CatalogError{SQLITE_CONSTRAINT, std::to_string(n)});
                        return {};
                    });
                    if (fails == r.has_value() || (!r && r.error().message != std::to_string(n))) ++wrong;
                }
                ++finished;
            });
        // A leader waits for the connection while the others queue behind it.
        (void)gf::test::eventually([&] { return started.load() == threads && catalog->write_queue().queued > 0; });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (finished.load() < threads && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (finished.load() < threads) {
        std::fprintf(stderr, "%d of %d writers never woke\n", threads - finished.load(), threads);
        std::fflush(stderr);
        std::_Exit(1);
    }
    for (auto& t : pool) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LT(catalog->commits() - commits_before, static_cast<std::uint64_t>(threads * per_thread));
}

TEST_F(CatalogTest, TheLogIsCopiedBackAndStartsOverWhileWritesGoOn) {
    // The copies run beside the writer; unless one of them finishes with the
    // writer held, a stream of commits only ever grows the log.
    const auto wal = dir / "catalog.db-wal";
    std::uintmax_t largest = 0;
    for (int i = 0; i < 6000; ++i) {
        auto f = fetched("kemono:log-" + std::to_string(i));
        for (int t = 0; t < 5; ++t) f.tags.push_back({"tag" + std::to_string((i * 7 + t * 131) % 997), std::nullopt});
        ASSERT_TRUE(register_item(*catalog, f));
        if (i % 100 == 99) largest = std::max(largest, std::filesystem::file_size(wal));
    }
    // Unchecked, 6,000 registrations leave a log of some 380 MiB; the
    // writers wait for the copy once it reaches some 128 MiB.
    EXPECT_LT(largest, std::uintmax_t{160} << 20);
    SQLite::Database other((dir / "catalog.db").string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(other.execAndGet("SELECT COUNT(*) FROM items").getInt(), 6000);
}

// The log's checkpoint sequence (its header's bytes 12-15, big-endian), which
// goes up by one each time the log starts over; 0 while it has no header.
std::uint32_t log_sequence(const std::filesystem::path& wal) {
    unsigned char b[4] = {};
    const int fd = ::open(wal.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const bool whole = ::pread(fd, b, 4, 12) == 4;
    ::close(fd);
    return whole ? std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3] : 0;
}

// What 6,000 registrations of five tags each (some 380 MiB of log) saw while
// `read(r)` ran back to back on `readers` threads.
struct UnderReads {
    std::uint32_t restarts = 0;  // of the log
    std::uintmax_t largest = 0;  // the log's, sampled
    int reads = 0;
};

UnderReads register_under_reads(Catalog& catalog, const std::filesystem::path& wal, int readers,
                                const std::function<void(int)>& read) {
    std::atomic<bool> writing{true};
    std::atomic<int> reads{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; ++r)
        threads.emplace_back([&, r] {
            while (writing) {
                read(r);
                ++reads;
            }
        });
    UnderReads seen;
    std::uint32_t first = 0;
    for (int i = 0; i < 6000; ++i) {
        auto f = fetched("kemono:read-" + std::to_string(i));
        for (int t = 0; t < 5; ++t) f.tags.push_back({"tag" + std::to_string((i * 7 + t * 131) % 997), std::nullopt});
        EXPECT_TRUE(register_item(catalog, f));
        const std::uint32_t now = log_sequence(wal);
        if (i == 0) first = now;
        seen.restarts = now - first;
        if (i % 100 == 99) seen.largest = std::max(seen.largest, std::filesystem::file_size(wal));
    }
    writing = false;
    for (auto& t : threads) t.join();
    seen.reads = reads.load();
    return seen;
}

TEST_F(CatalogTest, TheLogStartsOverWhileTheLibraryIsReadWithoutPause) {
    // A commit starts the log over only when no read is on it; with the
    // library read back to back one always was, so the log grew until the
    // writers waited for the copies, which then copied and synced the few
    // frames of each commit.
    const auto seen = register_under_reads(*catalog, dir / "catalog.db-wal", 6, [&](int r) {
        LibraryQuery q;
        if (r % 2) q.tag = "tag5";
        EXPECT_TRUE(r == 5 ? tag_counts(*catalog, std::nullopt, 80).has_value() : library_page(*catalog, q).has_value());
    });
    EXPECT_GT(seen.reads, 1000);
    // Started over at each of its copies (some ten); held back, once or twice.
    EXPECT_GE(seen.restarts, 4u);
    EXPECT_EQ(library_page(*catalog, LibraryQuery{}).value().total, 6000);
}

TEST_F(CatalogTest, TheLogStartsOverBetweenLongLibraryReadsThatNeverPause) {
    // Deep pages of the library hold the log for tens of milliseconds each,
    // back to back on two threads, nested reads among them: the copy that
    // starts the log over waited for them with the writer held, gave up, and
    // the log grew until every writer waited for it.
    const auto seen = register_under_reads(*catalog, dir / "catalog.db-wal", 2, [&](int) {
        LongReads library;
        auto guard = read_catalog(*catalog);
        ReadTransaction moment(guard.db());
        const int before = guard.db().execAndGet("SELECT COUNT(*) FROM items").getInt();
        // A read nested in another goes through while the door is shut: it
        // is the outer one that the start-over waits for.
        EXPECT_TRUE(library_page(*catalog, LibraryQuery{}).has_value());
        // the long read itself: the log is held this long
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        EXPECT_EQ(guard.db().execAndGet("SELECT COUNT(*) FROM items").getInt(), before);
    });
    EXPECT_GT(seen.reads, 10);
    // Started over some ten times, under 80 MiB (130 on a loaded machine);
    // held back by the reads, it never started over and passed 500 MiB.
    EXPECT_GE(seen.restarts, 3u);
    EXPECT_LT(seen.largest, std::uintmax_t{256} << 20);
    EXPECT_EQ(library_page(*catalog, LibraryQuery{}).value().total, 6000);
}

TEST_F(CatalogTest, AForeignReadLeftOpenHoldsTheLogBackOnlyUntilItEnds) {
    // Another program's read keeps every frame in the log; once it ends the
    // copies resume and the log is cut, even with nothing more written.
    exec("CREATE TABLE bulk(b BLOB)");
    const auto wal = dir.path() / "catalog.db-wal";
    auto write_bulk = [&](int rows) {
        for (int i = 0; i < rows; ++i) {
            auto r = catalog->write([](CatalogGuard& guard) -> CatalogResult<void> {
                guard.db().exec("INSERT INTO bulk VALUES (randomblob(262144))");
                return {};
            });
            ASSERT_TRUE(r);
        }
    };
    SQLite::Database other((dir.path() / "catalog.db").string(), SQLite::OPEN_READONLY);
    other.exec("BEGIN");
    EXPECT_EQ(other.execAndGet("SELECT COUNT(*) FROM bulk").getInt(), 0);
    // some 90 MiB, past the log's bound of 64 MiB
    write_bulk(340);
    EXPECT_GT(std::filesystem::file_size(wal), std::uintmax_t{80} << 20);
    other.exec("COMMIT");

    (void)gf::test::eventually([&] { return std::filesystem::file_size(wal) == 0; });
    EXPECT_EQ(std::filesystem::file_size(wal), 0u);
    // The log cut under it, the catalog goes on as before.
    write_bulk(1);
    EXPECT_EQ(other.execAndGet("SELECT COUNT(*) FROM bulk").getInt(), 341);
    EXPECT_EQ(other.execAndGet("PRAGMA integrity_check").getString(), "ok");
}

TEST(CatalogDurability, ARegistrationSurvivesTheProcessKilledRightAfterItReturns) {
    // Log frames are written whole, header and page together; nothing of a
    // commit may still wait in the process when its call has returned.
    gf::test::TempDir dir("gf-store");
    const auto path = dir.path() / "catalog.db";
    constexpr int items = 300;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto c = open_catalog(path);
        if (!c) _exit(2);
        for (int i = 0; i < items; ++i)
            if (!register_item(**c, fetched("kemono:kill-" + std::to_string(i)))) _exit(3);
        raise(SIGKILL);
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exit status " << WEXITSTATUS(status);
    SQLite::Database after(path.string(), SQLite::OPEN_READWRITE);
    EXPECT_EQ(after.execAndGet("PRAGMA integrity_check").getString(), "ok");
    EXPECT_EQ(after.execAndGet("SELECT COUNT(*) FROM items i JOIN tags t ON t.item_id = i.item_id AND t.tag = 'stone'"
                               " WHERE i.local_path IS NOT NULL")
                  .getInt(),
              items);
}

TEST(CatalogFiles, AClosedCatalogLeavesNoFileOfItsOwnOpen) {
    // Besides SQLite's own files, the catalog opens its log once more to
    // have its pages written out early; each close must close that too, or
    // a program reopening its catalog runs out of descriptors.
    gf::test::TempDir dir("gf-store");
    auto open_files = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
    };
    // SQLite opens the log for writing on every connection; the write-out
    // alone opens it read-only.
    const auto wal = dir.path() / "catalog.db-wal";
    auto read_only_opens = [](const std::filesystem::path& file) {
        int n = 0;
        std::error_code ec;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
            if (std::filesystem::read_symlink(fd.path(), ec) != file || ec) continue;
            std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
            std::string key;
            std::string flags;
            while (info >> key >> flags)
                if (key == "flags:" && (std::stoul(flags, nullptr, 8) & O_ACCMODE) == O_RDONLY) ++n;
        }
        return n;
    };
    const auto before = open_files();
    for (int round = 0; round < 3; ++round) {
        auto c = open_catalog(dir.path() / "catalog.db");
        ASSERT_TRUE(c) << c.error();
        // some megabytes of log, several times what starts its write-out
        for (int i = 0; i < 300; ++i)
            ASSERT_TRUE(register_item(**c, fetched("kemono:r" + std::to_string(round) + "-" + std::to_string(i))));
        EXPECT_TRUE(gf::test::eventually([&] { return read_only_opens(wal) > 0; }))
            << "the log was never opened for its write-out";
    }
    EXPECT_EQ(open_files(), before);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "catalog.db-wal"));
}

TEST_F(CatalogTest, PlannerStatisticsAreRebuiltOnceALargeRunGoesQuiet) {
    auto analysed = [&] {
        return scalar("SELECT CAST(stat AS INTEGER) FROM sqlite_stat1 WHERE idx='sqlite_autoindex_items_1'");
    };
    EXPECT_EQ(analysed(), "");  // the fresh catalog had nothing to measure
    for (int i = 0; i < 1200; ++i) ASSERT_TRUE(register_item(*catalog, fetched("kemono:run-" + std::to_string(i))));
    (void)gf::test::eventually([&] { return catalog->statistics_refreshed() > 0; });
    ASSERT_EQ(catalog->statistics_refreshed(), 1u);
    EXPECT_EQ(analysed(), "1200");
    // Readers opened afresh with them still answer.
    auto row = item_by_source_id(*catalog, "kemono:run-7");
    ASSERT_TRUE(row && *row);
}

TEST_F(CatalogTest, AFailingWriterInASharedCommitUndoesOnlyItsOwnWrite) {
    add_item("kemono:1");
    const auto commits_before = catalog->commits();
    CatalogResult<std::int64_t> bad = 0;
    CatalogResult<void> good;
    CatalogResult<void> half = {};
    CatalogResult<void> after = {};
    std::thread first;
    std::thread second;
    std::thread third;
    std::thread fourth;
    std::thread fifth;
    {
        // While the connection is held, a first writer takes the lead and
        // waits; the ones after it queue up and share the next commit.
        auto held = lock_catalog(*catalog);
        auto queued = [&](std::size_t n) {
            (void)gf::test::eventually([&] {
                const auto q = catalog->write_queue();
                return q.leading && q.queued == n;
            });
        };
        first = std::thread([&] { (void)set_user_tag(*catalog, 1, "first", false); });
        queued(0);  // the first has taken its batch of one
        second = std::thread([&] { bad = set_user_tag(*catalog, 999, "orphan", false); });  // no such item
        queued(1);
        third = std::thread([&] { good = register_item(*catalog, fetched("kemono:2")); });
        queued(2);
        // one that has written before it throws: none of its writes may stay
        fourth = std::thread([&] {
            half = catalog->write([](CatalogGuard& g) -> CatalogResult<void> {
                g.db().exec("INSERT INTO presets (name, mode, config_json, updated) VALUES ('half', 'm', '{}', 1)");
                if (g.db().getChanges() == 1) throw SQLite::Exception("refused after its first write", SQLITE_CONSTRAINT);
                return {};
            });
        });
        queued(3);
        fifth = std::thread([&] { after = register_item(*catalog, fetched("kemono:3")); });
        queued(4);
    }
    for (auto* t : {&first, &second, &third, &fourth, &fifth}) t->join();
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message.find("FOREIGN KEY"), std::string::npos) << bad.error().message;
    EXPECT_TRUE(good) << good.error().message;
    ASSERT_FALSE(half);
    EXPECT_NE(half.error().message.find("refused after its first write"), std::string::npos) << half.error().message;
    EXPECT_TRUE(after) << after.error().message;
    EXPECT_EQ(catalog->commits() - commits_before, 2u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE source_item_id IN ('kemono:2', 'kemono:3')"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tags WHERE tag IN ('first', 'stone')"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tags WHERE item_id = 999"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM presets WHERE name = 'half'"), 0);
}

TEST_F(CatalogTest, LookupOfUnknownAndKnownItems) {
    auto none = item_by_source_id(*catalog, "kemono:404");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    auto id = add_item("kemono:1", "abc");
    auto row = item_by_source_id(*catalog, "kemono:1");
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->item_id, id);
    EXPECT_EQ((*row)->sha256, "abc");
    EXPECT_FALSE((*row)->is_thumbnail);
    EXPECT_FALSE((*row)->width);
    EXPECT_EQ((*row)->meta_json, R"({"title":"t"})");
}

TEST_F(CatalogTest, LookupRefusesWrongStorageClass) {
    add_item("kemono:1");
    exec("UPDATE items SET sha256 = x'2a'");
    auto row = item_by_source_id(*catalog, "kemono:1");
    ASSERT_FALSE(row);
    EXPECT_NE(row.error().message.find("Invalid column type"), std::string::npos);
}

TEST_F(CatalogTest, RegistrationUpsertKeepsIdentityAndFirstValues) {
    FetchedItem first{.source = "kemono", .source_item_id = "kemono:1", .image_url = "u1", .ext = "png",
                      .meta_json = "{\"a\":1}", .sha256 = "s1", .local_path = "/c/s1.png", .served_url = "srv1",
                      .is_thumbnail = true};
    register_item(*catalog, first);
    exec("UPDATE items SET first_seen = 100, last_seen = 100, width = 640, height = 480");
    auto id = scalar("SELECT item_id FROM items");

    FetchedItem second{.source = "other", .source_item_id = "kemono:1", .ext = "jpg", .sha256 = "s2",
                       .local_path = "/c/s2.png", .is_thumbnail = false};
    register_item(*catalog, second);
    EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 1);
    EXPECT_EQ(scalar("SELECT item_id FROM items"), id);
    EXPECT_EQ(scalar("SELECT source || '|' || ext || '|' || first_seen FROM items"), "kemono|png|100");
    EXPECT_GT(count("SELECT last_seen FROM items"), 100);
    // absent image_url and meta keep the stored ones; absent served_url clears
    EXPECT_EQ(scalar("SELECT image_url || '|' || meta_json FROM items"), "u1|{\"a\":1}");
    EXPECT_EQ(scalar("SELECT served_url FROM items"), "NULL");
    EXPECT_EQ(scalar("SELECT sha256 || '|' || local_path || '|' || is_thumbnail FROM items"), "s2|/c/s2.png|0");
    EXPECT_EQ(scalar("SELECT width || 'x' || height FROM items"), "640x480");

    FetchedItem third = second;
    third.image_url = "u3";
    third.meta_json = "{}";
    register_item(*catalog, third);
    EXPECT_EQ(scalar("SELECT image_url || '|' || meta_json FROM items"), "u3|{}");
}

// Registration as three separate statements (upsert, id read, file-field
// update), the reference the one-statement registration of a new item must
// agree with.
void register_by_three_statements(SQLite::Database& db, const FetchedItem& f, std::int64_t now) {
    SQLite::Statement up(db,
                         "INSERT INTO items (source, source_item_id, image_url, ext, meta_json, first_seen, last_seen)\n"
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)\n"
                         "ON CONFLICT(source_item_id) DO UPDATE SET\n"
                         "last_seen = ?6,\n"
                         "image_url = COALESCE(excluded.image_url, items.image_url),\n"
                         "meta_json = COALESCE(excluded.meta_json, items.meta_json)");
    auto opt = [](SQLite::Statement& st, int i, const auto& v) {
        if (v) st.bind(i, *v);
        else st.bind(i);
    };
    up.bind(1, f.source);
    up.bind(2, f.source_item_id);
    opt(up, 3, f.image_url);
    opt(up, 4, f.ext);
    opt(up, 5, f.meta_json);
    up.bind(6, now);
    up.exec();
    SQLite::Statement id(db, "SELECT item_id FROM items WHERE source_item_id = ?1");
    id.bind(1, f.source_item_id);
    ASSERT_TRUE(id.executeStep());
    SQLite::Statement st(db,
                         "UPDATE items SET sha256=?2, local_path=?3, served_url=?4, is_thumbnail=?5,\n"
                         "width=COALESCE(?6, width), height=COALESCE(?7, height), last_seen=?8\n"
                         "WHERE item_id=?1");
    st.bind(1, id.getColumn(0).getInt64());
    st.bind(2, f.sha256);
    st.bind(3, f.local_path);
    opt(st, 4, f.served_url);
    st.bind(5, f.is_thumbnail ? 1 : 0);
    opt(st, 6, f.width);
    opt(st, 7, f.height);
    st.bind(8, now);
    st.exec();
}

TEST_F(CatalogTest, RegistrationLeavesTheRowsTheThreeStatementsLeave) {
    // A new row gets its file fields with the upsert; one already there is
    // updated only where they differ. Either way the rows must be those of
    // the upsert followed by the file-field update, for every mix of
    // present, absent, equal and changed fields, and a registration seen
    // again still marks the row as seen.
    SQLite::Database ref((dir.path() / "reference.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    {
        auto guard = lock_catalog(*catalog);
        SQLite::Statement schema(guard.db(), "SELECT sql FROM sqlite_master WHERE name = 'items'");
        ASSERT_TRUE(schema.executeStep());
        ref.exec(schema.getColumn(0).getString());
    }
    // Each step changes the item the step before registered.
    using Change = std::function<void(FetchedItem&)>;
    const std::vector<std::pair<const char*, Change>> steps = {
        {"new, every field",
         [](FetchedItem& f) {
             f = FetchedItem{.source = "kemono", .source_item_id = "kemono:1", .image_url = "u1", .ext = "png",
                             .meta_json = R"({"a":1})", .sha256 = "s1", .local_path = "/c/s1.png",
                             .served_url = "srv1", .is_thumbnail = true, .width = 640, .height = 480};
         }},
        {"seen again, the same", [](FetchedItem&) {}},
        {"other file, no size, no served url, not a thumbnail",
         [](FetchedItem& f) {
             f.sha256 = "s2";
             f.local_path = "/c/s2.png";
             f.served_url.reset();
             f.is_thumbnail = false;
             f.width.reset();
             f.height.reset();
             f.image_url.reset();
             f.meta_json.reset();
         }},
        {"only the width changes", [](FetchedItem& f) { f.width = 800; }},
        {"sizes absent keep the stored ones",
         [](FetchedItem& f) {
             f.width.reset();
             f.height.reset();
         }},
        {"only the served url changes", [](FetchedItem& f) { f.served_url = "srv2"; }},
        {"only the thumbnail flag changes", [](FetchedItem& f) { f.is_thumbnail = true; }},
        {"only the hash changes", [](FetchedItem& f) { f.sha256 = "s3"; }},
        {"only the path changes", [](FetchedItem& f) { f.local_path = "/c/s3.jpg"; }},
        {"only the height changes", [](FetchedItem& f) { f.height = 7; }},
        {"another item, the least given",
         [](FetchedItem& f) { f = FetchedItem{.source = "pixiv", .source_item_id = "pixiv:9"}; }},
        {"that item with a file",
         [](FetchedItem& f) {
             f.sha256 = "s9";
             f.local_path = "/c/s9.jpg";
         }},
    };
    const std::string dump =
        "SELECT group_concat(r, char(10)) FROM (SELECT quote(item_id) || ' ' || quote(source) || ' ' ||"
        " quote(source_item_id) || ' ' || quote(image_url) || ' ' || quote(served_url) || ' ' ||"
        " quote(is_thumbnail) || ' ' || quote(sha256) || ' ' || quote(ext) || ' ' || quote(phash) || ' ' ||"
        " quote(width) || ' ' || quote(height) || ' ' || quote(local_path) || ' ' || quote(meta_json) || ' ' ||"
        " (first_seen = 100) || (last_seen > 100) AS r FROM items ORDER BY item_id)";
    FetchedItem f;
    for (const auto& [name, change] : steps) {
        SCOPED_TRACE(name);
        change(f);
        // Every row seen long ago, so a registration's own time shows.
        exec("UPDATE items SET first_seen = 100, last_seen = 100");
        ref.exec("UPDATE items SET first_seen = 100, last_seen = 100");
        ASSERT_TRUE(register_item(*catalog, f));
        register_by_three_statements(ref, f, sql::unix_now());
        EXPECT_EQ(scalar(dump), ref.execAndGet(dump).getString());
    }
}

TEST_F(CatalogTest, ReplaceTagsNormalisesAndTouchesOneKind) {
    auto id = add_item("kemono:1");
    ASSERT_TRUE(set_kind(id, "user", {{"Mine", std::nullopt}}));
    ASSERT_TRUE(set_kind(id, "material", {{"marble", 0.9}}));

    struct Case {
        const char* name;
        std::vector<TagEntry> given;
        Tags source_rows;
    };
    const std::vector<Case> cases = {
        {"trim, case and blank", {{"  Cat  ", std::nullopt}, {"cat", std::nullopt}, {" \t\u3000", std::nullopt}},
         {{"cat", "source"}}},
        {"unicode lower case", {{"\u00C9T\u00C9", std::nullopt}, {"\u039F\u0394\u039F\u03A3", std::nullopt}},
         {{"\u00e9t\u00e9", "source"}, {"\u03bf\u03b4\u03bf\u03c2", "source"}}},
        {"empty list clears", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(replace_tags(*catalog, id, "source", c.given));
        Tags rows;
        for (auto& r : tags_of(id))
            if (r.second == "source") rows.push_back(r);
        EXPECT_EQ(rows, c.source_rows);
        EXPECT_EQ(count("SELECT COUNT(*) FROM tags WHERE kind='user' AND tag='mine'"), 1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM tags WHERE kind='material' AND tag='marble'"), 1);
    }
}

TEST_F(CatalogTest, TagsThatFailPartWayLeaveNoneOfTheirRows) {
    // An insert refused after others of the same call went in, with the
    // transaction still open: the tags stay as they were, whether the call
    // only adds rows or also replaces some, alone in its commit or as part
    // of a registration; the rest of the registration stays.
    exec("CREATE TRIGGER no_boom BEFORE INSERT ON tags WHEN NEW.tag = 'boom'"
         " BEGIN SELECT RAISE(ABORT, 'boom is refused'); END");
    auto id = add_item("kemono:1", "s1", {"old"});
    ASSERT_TRUE(set_kind(id, "user", {{"mine", std::nullopt}}));
    const std::vector<TagEntry> failing = {{"a", std::nullopt}, {"b", std::nullopt}, {"boom", std::nullopt}};

    auto only_adding = replace_tags(*catalog, id, "material", failing);
    ASSERT_FALSE(only_adding);
    EXPECT_NE(only_adding.error().message.find("boom is refused"), std::string::npos) << only_adding.error().message;
    auto replacing = replace_tags(*catalog, id, "source", failing);
    ASSERT_FALSE(replacing);
    EXPECT_EQ(tags_of(id), (Tags{{"old", "source"}, {"mine", "user"}}));

    FetchedItem f = fetched("kemono:2");
    f.tags = {{"x", std::nullopt}, {"boom", std::nullopt}};
    EXPECT_FALSE(register_item(*catalog, f));
    EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE source_item_id = 'kemono:2' AND sha256 = 'sha-kemono:2'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tags t JOIN items i USING (item_id) WHERE i.source_item_id = 'kemono:2'"),
              0);

    // When even the undo is refused, the whole registration is undone
    // rather than committed with part of its tags.
    exec("CREATE TRIGGER no_undo BEFORE DELETE ON tags BEGIN SELECT RAISE(ABORT, 'no deletes'); END");
    FetchedItem g = fetched("kemono:3");
    g.tags = {{"y", std::nullopt}, {"boom", std::nullopt}};
    auto undone = register_item(*catalog, g);
    ASSERT_FALSE(undone);
    EXPECT_NE(undone.error().message.find("no deletes"), std::string::npos) << undone.error().message;
    EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE source_item_id = 'kemono:3'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tags WHERE tag = 'y'"), 0);
    EXPECT_FALSE(catalog->poisoned());
    EXPECT_TRUE(register_item(*catalog, fetched("kemono:4")));
}

TEST_F(CatalogTest, ReplaceTagsLaterDuplicateScoreWins) {
    auto id = add_item("kemono:1");
    ASSERT_TRUE(replace_tags(*catalog, id, "material", {{"Marble", 0.2}, {"marble ", 0.7}}));
    EXPECT_EQ(scalar("SELECT score FROM tags WHERE tag='marble'"), "0.7");
    EXPECT_EQ(count("SELECT COUNT(*) FROM tags"), 1);
}

TEST_F(CatalogTest, ReplaceTagsForUnknownItemFailsAndLeavesTags) {
    auto id = add_item("kemono:1", "s", {"keep"});
    auto r = replace_tags(*catalog, id + 1000, "source", {{"x", std::nullopt}});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("FOREIGN KEY"), std::string::npos) << r.error().message;
    EXPECT_EQ(r.error().code, 787);  // SQLITE_CONSTRAINT_FOREIGNKEY: extended codes are on
    EXPECT_EQ(tags_of(id), (Tags{{"keep", "source"}}));
    // the failed transaction was rolled back: the next one starts cleanly
    EXPECT_TRUE(replace_tags(*catalog, id, "source", {{"next", std::nullopt}}));
}

TEST_F(CatalogTest, FailedRegistrationLogsOneWarning) {
    exec("CREATE TRIGGER no_items BEFORE INSERT ON items BEGIN SELECT RAISE(ABORT, 'items are frozen'); END");
    ::testing::internal::CaptureStdout();
    register_item(*catalog, FetchedItem{.source = "k", .source_item_id = "k:1", .sha256 = "s", .local_path = "/p"});
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("WARN catalog write failed"), std::string::npos) << out;
    EXPECT_NE(out.find("items are frozen"), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 0);
}

}  // namespace
}  // namespace gf::store::test
