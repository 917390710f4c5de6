// The write-ahead log's keeper over a real catalog file: past its threshold
// the log is copied back and started over beside the writes, never under a
// read still on it, whose snapshot stays the moment it began; once that read
// ends the log is copied back without anything more asked of it.
#include "store/catalog.hpp"
#include "store/engine/log_keeper.hpp"
#include "store/read_transaction.hpp"
#include "support/temp_dir.hpp"
#include "thread_state.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace gf::store::test {
namespace {

namespace fs = std::filesystem;

// The log's header counts its start-overs (its checkpoint sequence number).
std::uint32_t log_start_overs(const fs::path& wal) {
    std::ifstream in(wal, std::ios::binary);
    unsigned char hdr[16] = {};
    if (!in.read(reinterpret_cast<char*>(hdr), sizeof hdr)) return 0;
    return std::uint32_t{hdr[12]} << 24 | std::uint32_t{hdr[13]} << 16 | std::uint32_t{hdr[14]} << 8 | hdr[15];
}

// What the log's index says: the frames in the log, and how many of them
// were copied back into the database file. SQLite starts the log over at
// the first commit after all of it was copied.
struct Index {
    std::uint32_t frames = 0;
    std::uint32_t copied = 0;
};

Index index_of(const fs::path& shm) {
    std::ifstream in(shm, std::ios::binary);
    unsigned char hdr[100] = {};
    if (!in.read(reinterpret_cast<char*>(hdr), sizeof hdr)) return {};
    Index out;
    std::memcpy(&out.frames, hdr + 16, sizeof out.frames);
    std::memcpy(&out.copied, hdr + 96, sizeof out.copied);
    return out;
}

bool all_copied(const fs::path& shm) {
    const auto i = index_of(shm);
    return i.frames > 0 && i.copied == i.frames;
}

struct Snapshot {
    std::int64_t rows = 0;
    std::int64_t bytes = 0;
    bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot_of(SQLite::Database& db) {
    SQLite::Statement st(db, "SELECT COUNT(*), COALESCE(SUM(length(b)), 0) FROM lk_blobs");
    st.executeStep();
    return {st.getColumn(0).getInt64(), st.getColumn(1).getInt64()};
}

class EngineLogKeeper : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = open_catalog(path);
        ASSERT_TRUE(opened) << opened.error();
        catalog = *opened;
        lock_catalog(*catalog).db().exec("CREATE TABLE lk_blobs(b BLOB NOT NULL)");
    }

    // One commit of some fifteen pages.
    void write_one() {
        auto r = catalog->write([](CatalogGuard& g) -> CatalogResult<void> {
            g.cached("INSERT INTO lk_blobs VALUES (randomblob(60000))")->exec();
            return {};
        });
        ASSERT_TRUE(r) << r.error().message;
        ++acknowledged;
    }

    // The log, all copied back, started over by the commits that follow
    // (one that meets a copy pass still running leaves it to the next), long
    // before it could have filled up again.
    void expect_started_over_by_the_next_commits(std::uint32_t start_overs) {
        EXPECT_TRUE(wait_until([&] {
            write_one();
            return ::testing::Test::HasFatalFailure() || log_start_overs(wal) != start_overs;
        }));
        EXPECT_EQ(log_start_overs(wal), start_overs + 1);
        EXPECT_LT(index_of(shm).frames, static_cast<std::uint32_t>(engine::checkpoint_frames / 4));
    }

    gf::test::TempDir dir{"gf-log-keeper"};
    fs::path path = dir.path() / "catalog.db";
    fs::path wal = path.string() + "-wal";
    fs::path shm = path.string() + "-shm";
    std::shared_ptr<Catalog> catalog;
    std::int64_t acknowledged = 0;
};

TEST_F(EngineLogKeeper, StartsTheLogOverPastItsThresholdButNeverUnderAReadOnIt) {
    for (int i = 0; i < 20; ++i) ASSERT_NO_FATAL_FAILURE(write_one());

    // A read that began before the log crossed its threshold, still open.
    std::optional<Snapshot> at_start;
    {
        auto reader = read_catalog(*catalog);
        ReadTransaction tx(reader.db());
        at_start = snapshot_of(reader.db());
        ASSERT_EQ(at_start->rows, acknowledged);
        const auto start_overs = log_start_overs(wal);
        // Well past the point where a copy is due, short of where writers
        // would wait for one.
        const auto beyond = engine::checkpoint_frames / 2 + engine::checkpoint_frames / 8;
        while (index_of(shm).frames < static_cast<std::uint32_t>(beyond)) {
            ASSERT_NO_FATAL_FAILURE(write_one());
            if (acknowledged % 100 == 0) {
                ASSERT_EQ(snapshot_of(reader.db()), *at_start);
            }
        }
        // The pages the read stands on were not written over: the log was
        // not started over under it, and it still sees the same moment.
        EXPECT_EQ(log_start_overs(wal), start_overs);
        EXPECT_FALSE(all_copied(shm));
        EXPECT_EQ(snapshot_of(reader.db()), *at_start);
        // A read begun now sees every acknowledged write.
        auto other = read_catalog(*catalog);
        EXPECT_EQ(snapshot_of(other.db()).rows, acknowledged);
    }

    // Once the read ended the log is copied back with nothing more written
    // (the copy waiting for the read goes on, or the one it held back is
    // tried again), and the commits that follow start it over.
    const auto start_overs = log_start_overs(wal);
    EXPECT_TRUE(wait_until([&] { return all_copied(shm); })) << "the log was never copied back";
    expect_started_over_by_the_next_commits(start_overs);

    {
        auto reader = read_catalog(*catalog);
        EXPECT_EQ(snapshot_of(reader.db()).rows, acknowledged);
    }
    catalog.reset();
    SQLite::Database reopened(path.string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(reopened.execAndGet("PRAGMA integrity_check").getString(), "ok");
    EXPECT_EQ(snapshot_of(reopened).rows, acknowledged);
}

// Past its threshold and then no more writes: the log is copied back on its
// own, and started over by the commits that follow.
TEST_F(EngineLogKeeper, StartsTheLogOverPastItsThresholdWithNothingMoreWritten) {
    // Stopped at the commit that crossed it.
    while (index_of(shm).frames < static_cast<std::uint32_t>(engine::checkpoint_frames / 2))
        ASSERT_NO_FATAL_FAILURE(write_one());
    const auto start_overs = log_start_overs(wal);
    EXPECT_TRUE(wait_until([&] { return all_copied(shm); })) << "the log was never copied back";
    expect_started_over_by_the_next_commits(start_overs);
    {
        auto reader = read_catalog(*catalog);
        EXPECT_EQ(snapshot_of(reader.db()).rows, acknowledged);
    }
}

// A read held over several start-overs' worth of writes: each read taken
// meanwhile sees exactly what was acknowledged before it began, whatever
// the keeper copied or started over between them.
TEST_F(EngineLogKeeper, ReadsBetweenStartOversSeeEveryAcknowledgedWrite) {
    const auto start_overs = log_start_overs(wal);
    while (log_start_overs(wal) < start_overs + 3) {
        ASSERT_NO_FATAL_FAILURE(write_one());
        if (acknowledged % 50 != 0) continue;
        auto reader = read_catalog(*catalog);
        ReadTransaction tx(reader.db());
        const auto seen = snapshot_of(reader.db());
        ASSERT_EQ(seen.rows, acknowledged);
        ASSERT_EQ(seen.bytes, acknowledged * 60000);
        ASSERT_LT(acknowledged, 20000) << "the log never started over three times";
    }
    catalog.reset();
    SQLite::Database reopened(path.string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(reopened.execAndGet("PRAGMA integrity_check").getString(), "ok");
    EXPECT_EQ(snapshot_of(reopened).rows, acknowledged);
}

}  // namespace
}  // namespace gf::store::test
