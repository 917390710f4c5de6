// The writer's log under failing writes and syncs, and under kill -9: a write
// either is in the catalog after a reopen or its writer was told it failed,
// never both and never neither; the file stays whole.
#include "catalog_fixture.hpp"

#include "core/failpoint.hpp"
#include "support/small_tmpfs.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <sqlite3.h>

#include <chrono>
#include <ostream>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace gf::store::test {
namespace {

namespace fp = gf::failpoint;
using namespace std::chrono_literals;

FetchedItem item(const std::string& id, std::size_t meta_bytes = 40) {
    FetchedItem f;
    f.source = "kemono";
    f.source_item_id = id;
    f.sha256 = "sha-" + id;
    f.local_path = "/cache/" + id + ".png";
    f.meta_json = "{\"t\":\"" + std::string(meta_bytes, 'm') + "\"}";
    f.tags = {{"Stone", std::nullopt}, {"wall-" + id, std::nullopt}};
    return f;
}

// What a fresh connection, after SQLite's own recovery of the log, holds.
struct OnDisk {
    std::string integrity;
    std::set<std::string> ids;
};

OnDisk read_back(const std::filesystem::path& db) {
    SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE);
    OnDisk out;
    out.integrity = conn.execAndGet("PRAGMA integrity_check").getString();
    SQLite::Statement st(conn,
                         "SELECT i.source_item_id FROM items i JOIN tags t ON t.item_id = i.item_id "
                         "AND t.tag = 'stone' AND t.kind = 'source'");
    while (st.executeStep()) out.ids.insert(st.getColumn(0).getString());
    return out;
}

struct FaultCase {
    const char* name;
    std::string_view site;
    fp::Fault fault;
    std::size_t meta_bytes;  // a large item spills its frames before the commit frame
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class WriteGathering : public ::testing::TestWithParam<FaultCase> {
protected:
    void TearDown() override { fp::disarm_all(); }
};

// The commit's log writes, and the syncs of the copy that follows, failing
// one at a time at each point in turn: the writers of a shared commit see the
// failure, and what was acknowledged is exactly what the file holds, before
// and after the log is copied back and the catalog reopened.
TEST_P(WriteGathering, AFailureAtEveryPointOfACommitReachesItsWriters) {
    const auto& c = GetParam();
    bool reached_the_end = false;
    for (std::uint64_t passes = 0; passes < 200 && !reached_the_end; ++passes) {
        SCOPED_TRACE("calls let through: " + std::to_string(passes));
        gf::test::TempDir dir("gf-engine");
        const auto path = dir.path() / "catalog.db";
        std::set<std::string> acknowledged;
        std::set<std::string> refused;
        {
            auto opened = open_catalog(path);
            ASSERT_TRUE(opened) << opened.error();
            auto& catalog = **opened;
            ASSERT_TRUE(register_item(catalog, item("before")));
            acknowledged.insert("before");

            fp::arm_after(c.site, c.fault, passes, 1);
            constexpr int writers = 6;
            std::vector<std::thread> threads;
            std::vector<char> ok(writers, 0);
            for (int w = 0; w < writers; ++w)
                threads.emplace_back([&, w] {
                    ok[w] = register_item(catalog, item("w" + std::to_string(w), w == 0 ? c.meta_bytes : 40))
                                .has_value();
                });
            for (auto& t : threads) t.join();
            {
                // The copy back and its syncs.
                auto guard = lock_catalog(catalog);
                sqlite3_wal_checkpoint_v2(guard.db().getHandle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                                          nullptr);
            }
            reached_the_end = fp::failures(c.site) == 0;
            fp::disarm_all();
            for (int w = 0; w < writers; ++w)
                (ok[w] ? acknowledged : refused).insert("w" + std::to_string(w));
            // A failure that passed leaves the catalog writing.
            ASSERT_TRUE(register_item(catalog, item("after")));
            acknowledged.insert("after");
            const auto live = read_back(path);
            EXPECT_EQ(live.integrity, "ok");
            EXPECT_EQ(live.ids, acknowledged);
        }
        const auto reopened = read_back(path);
        EXPECT_EQ(reopened.integrity, "ok");
        EXPECT_EQ(reopened.ids, acknowledged) << refused.size() << " refused";
        if (::testing::Test::HasFailure()) return;
    }
    EXPECT_TRUE(reached_the_end) << "the fault was still hit after 200 calls let through";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, WriteGathering,
    ::testing::Values(FaultCase{"WriteFull", fp::catalog_write, fp::Fault::no_space, 40},
                      FaultCase{"WriteIoError", fp::catalog_write, fp::Fault::io_error, 40},
                      FaultCase{"WriteIoErrorLargeCommit", fp::catalog_write, fp::Fault::io_error, 3 << 20},
                      FaultCase{"SyncIoError", fp::catalog_fsync, fp::Fault::io_error, 40},
                      FaultCase{"SyncFullLargeCommit", fp::catalog_fsync, fp::Fault::no_space, 3 << 20}),
    [](const ::testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

// A child process writes from several threads and reports each write its
// catalog acknowledged; it is killed with SIGKILL after a random number of
// them, again and again on the same file. After each kill the file is whole
// and holds every acknowledged write.
TEST(CatalogKilled, EveryAcknowledgedWriteSurvivesKillsAtRandomPoints) {
    gf::test::TempDir dir("gf-engine");
    const auto path = dir.path() / "catalog.db";
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::set<std::string> acknowledged;
    constexpr int rounds = 12;
    for (int round = 0; round < rounds; ++round) {
        const int kill_after = std::uniform_int_distribution<int>(1, 600)(rng);
        const bool large = std::uniform_int_distribution<int>(0, 3)(rng) == 0;
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            auto c = open_catalog(path);
            if (!c) _exit(2);
            std::vector<std::thread> threads;
            for (int t = 0; t < 4; ++t)
                threads.emplace_back([&, t] {
                    for (int i = 0;; ++i) {
                        const std::string id = "r" + std::to_string(round) + "-" + std::to_string(t) + "-" +
                                               std::to_string(i);
                        if (!register_item(**c, item(id, large && i % 7 == 0 ? 300000 : 40))) _exit(3);
                        const std::string line = id + "\n";
                        if (write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(4);
                    }
                });
            for (auto& t : threads) t.join();
            _exit(0);
        }
        close(fds[1]);
        FILE* acks = fdopen(fds[0], "r");
        ASSERT_NE(acks, nullptr);
        char buf[256];
        int seen = 0;
        while (seen < kill_after && fgets(buf, sizeof buf, acks)) {
            std::string id(buf);
            if (!id.empty() && id.back() == '\n') id.pop_back();
            acknowledged.insert(id);
            ++seen;
        }
        kill(child, SIGKILL);
        // What it acknowledged before it died counts too.
        while (fgets(buf, sizeof buf, acks)) {
            std::string id(buf);
            if (!id.empty() && id.back() == '\n') id.pop_back();
            acknowledged.insert(id);
        }
        fclose(acks);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << ": child exit status " << WEXITSTATUS(status);
        ASSERT_EQ(seen, kill_after) << "round " << round << ": the child stopped writing";
        const auto after = read_back(path);
        ASSERT_EQ(after.integrity, "ok") << "round " << round;
        for (const auto& id : acknowledged) ASSERT_TRUE(after.ids.contains(id)) << id << " lost in round " << round;
    }
}

// The catalog's disk filled by another program: every write fails, saying in
// words that the disk is full, and the catalog writes again once space is
// freed; the file stays whole throughout.
TEST(CatalogFullDisk, WritesSayTheDiskIsFullAndResumeOnceSpaceIsFreed) {
    gf::test::SmallTmpfs disk(std::uint64_t{8} << 20);
    if (!disk.mounted()) GTEST_SKIP() << "a small tmpfs cannot be mounted here: " << disk.why();
    const auto path = disk / "catalog.db";
    std::set<std::string> acknowledged;
    {
        auto opened = open_catalog(path);
        ASSERT_TRUE(opened) << opened.error();
        auto& catalog = **opened;
        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(register_item(catalog, item("fits-" + std::to_string(i))));
            acknowledged.insert("fits-" + std::to_string(i));
        }
        disk.fill_leaving(0);
        // Large items: the next frames of the log need pages the disk lacks.
        int failed = 0;
        std::string error;
        for (int i = 0; i < 8; ++i) {
            const std::string id = "full-" + std::to_string(i);
            auto r = register_item(catalog, item(id, 200000));
            if (r) {
                acknowledged.insert(id);
                continue;
            }
            ++failed;
            error = r.error().message;
            EXPECT_EQ(r.error().code & 0xff, SQLITE_FULL) << error;
        }
        ASSERT_GT(failed, 0) << "nothing failed on a full disk";
        EXPECT_TRUE(error.starts_with("the disk holding catalog.db is full")) << error;
        std::filesystem::remove(disk / "filler");
        ASSERT_TRUE(register_item(catalog, item("freed", 200000)));
        acknowledged.insert("freed");
    }
    const auto after = read_back(path);
    EXPECT_EQ(after.integrity, "ok");
    EXPECT_EQ(after.ids, acknowledged);
}

// The same through the log's injected write failure, where no tmpfs can be
// mounted; the catalog writes again once it passes.
TEST(CatalogFullDisk, AnInjectedFullDiskIsWordedTheSame) {
    gf::test::TempDir dir("gf-engine");
    auto opened = open_catalog(dir.path() / "catalog.db");
    ASSERT_TRUE(opened) << opened.error();
    fp::arm_for(fp::catalog_write, fp::Fault::no_space, 60s);
    auto r = register_item(**opened, item("x"));
    fp::disarm_all();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code & 0xff, SQLITE_FULL);
    EXPECT_TRUE(r.error().message.starts_with("the disk holding catalog.db is full (")) << r.error().message;
    EXPECT_TRUE(register_item(**opened, item("y")));
}

}  // namespace
}  // namespace gf::store::test
