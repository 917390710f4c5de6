// The reader connections on their own, over a real catalog file: readers
// handed out and given back, reopened for new planner statistics only onto
// the catalog's own file, and the two waits the log's start-over relies on
// (the long reads' door, and the end of any read).
#include "store/catalog.hpp"
#include "store/engine/connection.hpp"
#include "store/engine/reader_pool.hpp"
#include "support/temp_dir.hpp"
#include "thread_state.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace gf::store::test {
namespace {

using namespace std::chrono_literals;

class EngineReaderPool : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = open_catalog(path);
        ASSERT_TRUE(opened) << opened.error();
    }

    std::unique_ptr<engine::ReaderPool> pool(std::size_t n, std::string name) {
        std::vector<SQLite::Database> readers;
        for (std::size_t i = 0; i < n; ++i) readers.push_back(engine::open_connection(path.string(), engine::Role::reader));
        return std::make_unique<engine::ReaderPool>(std::move(readers), std::move(name));
    }

    gf::test::TempDir dir{"gf-readers"};
    std::filesystem::path path = dir.path() / "catalog.db";
};

// With every reader taken, a read takes the first one given back, whichever
// that is, and its connection refuses writes.
TEST_F(EngineReaderPool, AReadFindingEveryReaderBusyTakesTheFirstGivenBack) {
    auto readers = pool(2, path.string());
    auto a = readers->take(0);
    auto b = readers->take(0);
    ASSERT_NE(a.conn, b.conn);
    EXPECT_THROW(a.conn->db.exec("CREATE TABLE t(x)"), SQLite::Exception);

    std::atomic<pid_t> tid{0};
    std::atomic<Connection*> got{nullptr};
    std::thread third([&] {
        tid = this_thread_id();
        auto t = readers->take(0);
        got = t.conn;
        t.lock.unlock();
        readers->given_back();
    });
    ASSERT_TRUE(wait_until([&] { return tid != 0 && thread_sleeps(tid); }));
    EXPECT_EQ(got.load(), nullptr);
    // The slot the third read would try first is the first one; the second
    // comes free first, and is the one it must get.
    b.lock.unlock();
    readers->given_back();
    third.join();
    EXPECT_EQ(got.load(), b.conn);
    a.lock.unlock();
    readers->given_back();
}

struct Reopen {
    const char* name;
    bool named;           // the pool knows the file's path
    bool has_check;       // a check of the path was set
    bool path_ours;       // what the check says
    std::uint64_t epoch;  // of the take after the first (at 0)
    bool reopened;
};

void PrintTo(const Reopen& r, std::ostream* os) { *os << r.name; }

class EngineReaderReopen : public EngineReaderPool, public ::testing::WithParamInterface<Reopen> {};

// A reader is opened afresh once the statistics changed, so it plans with
// them; never onto a path that is no longer the catalog's own file.
TEST_P(EngineReaderReopen, OnlyForNewStatisticsAndOnlyOntoTheCatalogsFile) {
    const auto& c = GetParam();
    auto readers = pool(1, c.named ? path.string() : std::string());
    int checks = 0;
    if (c.has_check)
        readers->may_open([&] {
            ++checks;
            return c.path_ours;
        });
    sqlite3* before = nullptr;
    {
        auto t = readers->take(0);
        before = t.conn->db.getHandle();
        t.conn->cached("SELECT COUNT(*) FROM items");
        t.lock.unlock();
        readers->given_back();
    }
    auto t = readers->take(c.epoch);
    EXPECT_EQ(t.conn->db.getHandle() != before, c.reopened);
    EXPECT_EQ(t.conn->cache.empty(), c.reopened);
    EXPECT_THROW(t.conn->db.exec("CREATE TABLE t(x)"), SQLite::Exception);
    if (c.has_check && c.named && c.epoch != 0) {
        EXPECT_GT(checks, 0);
    }
    t.lock.unlock();
    readers->given_back();
}

INSTANTIATE_TEST_SUITE_P(Engine, EngineReaderReopen,
                         ::testing::Values(Reopen{"same_statistics", true, true, true, 0, false},
                                           Reopen{"new_statistics", true, true, true, 1, true},
                                           Reopen{"new_statistics_no_check", true, false, false, 1, true},
                                           Reopen{"path_no_longer_ours", true, true, false, 1, false},
                                           Reopen{"no_path_to_reopen", false, true, true, 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A start-over closes the door and waits for the long reads under way: it
// goes on only once the last has left.
TEST_F(EngineReaderPool, TheDoorWaitsForTheLongReadsUnderWay) {
    auto readers = pool(2, path.string());
    readers->enter_long_read();
    readers->enter_long_read();
    std::atomic<int> left{0};
    std::atomic<int> left_when_drained{-1};
    std::atomic<pid_t> tid{0};
    std::thread start_over([&] {
        tid = this_thread_id();
        readers->close_door_and_drain(std::chrono::minutes(5));
        left_when_drained = left.load();
        readers->open_door();
    });
    ASSERT_TRUE(wait_until([&] { return tid != 0 && thread_sleeps(tid); }));
    left = 1;
    readers->leave_long_read();
    // One read still under way: the drain keeps waiting.
    ASSERT_TRUE(wait_until([&] { return thread_sleeps(tid); }));
    EXPECT_EQ(left_when_drained.load(), -1);
    left = 2;
    readers->leave_long_read();
    start_over.join();
    EXPECT_EQ(left_when_drained.load(), 2);
}

// While the door is closed a new long read waits at it and goes in once it
// opens; a door left closed holds it only a moment, never for good.
TEST_F(EngineReaderPool, ANewLongReadWaitsAtTheClosedDoor) {
    auto readers = pool(2, path.string());
    readers->close_door_and_drain(std::chrono::minutes(5));  // nothing under way: at once
    // The door holds a read only a moment, so the sleeping read may be missed;
    // each try gives it a new moment. A door that holds nobody is never seen
    // holding anyone.
    bool seen_waiting = false;
    for (int attempt = 0; attempt < 20 && !seen_waiting; ++attempt) {
        std::atomic<pid_t> tid{0};
        std::atomic<bool> entered{false};
        std::thread reader([&] {
            tid = this_thread_id();
            readers->enter_long_read();
            entered = true;
        });
        ASSERT_TRUE(wait_until([&] { return entered || (tid != 0 && thread_sleeps(tid)); }));
        if (!entered) {
            seen_waiting = true;
            readers->open_door();
        }
        reader.join();
        EXPECT_TRUE(entered);
        readers->leave_long_read();
        if (seen_waiting) break;
    }
    EXPECT_TRUE(seen_waiting) << "no long read ever waited at the closed door";

    // Closed again and never opened: the long read still gets in.
    readers->close_door_and_drain(std::chrono::minutes(5));
    std::thread late([&] {
        readers->enter_long_read();
        readers->leave_long_read();
    });
    late.join();
    readers->open_door();
}

// The copy holding the writer waits for a read to end, and is woken by it.
TEST_F(EngineReaderPool, AWaitForAReadToEndEndsWhenOneIsGivenBack) {
    auto readers = pool(2, path.string());
    std::atomic<bool> woken{false};
    std::thread copy([&] {
        readers->wait_for_a_read_to_end(std::chrono::steady_clock::now() + std::chrono::minutes(5));
        woken = true;
    });
    // Given back again and again: one before the wait began wakes nobody.
    EXPECT_TRUE(wait_until([&] {
        auto t = readers->take(0);
        t.lock.unlock();
        readers->given_back();
        return woken.load();
    }));
    copy.join();
}

// Only the outermost read of a thread inside a LongReads scope is long: a read
// nested in a long one waiting at the door would wait for a start-over that
// waits for it.
TEST(EngineLongReads, OnlyTheOutermostReadOfALongScopeIsLong) {
    EXPECT_FALSE(engine::read_is_long());
    {
        LongReads scope;
        EXPECT_TRUE(engine::read_is_long());
        engine::long_read_started();
        EXPECT_FALSE(engine::read_is_long());
        {
            LongReads inner;
            EXPECT_FALSE(engine::read_is_long());
        }
        engine::long_read_ended();
        EXPECT_TRUE(engine::read_is_long());
        {
            LongReads inner;
        }
        EXPECT_TRUE(engine::read_is_long()) << "an inner scope ended the outer one";
        // Another thread's reads are its own.
        bool other = true;
        std::thread([&] { other = engine::read_is_long(); }).join();
        EXPECT_FALSE(other);
    }
    EXPECT_FALSE(engine::read_is_long());
}

}  // namespace
}  // namespace gf::store::test
