// Writers behind another program's lock: they wait the busy timeout unless
// their caller gives up, and however many wait, the blocking pool stays free
// for reads.
#include "catalog_fixture.hpp"

#include "gf/async/blocking.hpp"
#include "store/pool.hpp"
#include "support/eventually.hpp"
#include "support/run_async.hpp"

#include <SQLiteCpp/Database.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

namespace gf::store::test {
namespace {

using namespace std::chrono_literals;

// Another program holding the write lock until released.
class ForeignLock {
public:
    explicit ForeignLock(const std::filesystem::path& db) {
        other_ = std::thread([this, db] {
            SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE);
            conn.exec("BEGIN IMMEDIATE");
            locked_.count_down();
            while (!release_) std::this_thread::sleep_for(5ms);
            conn.exec("ROLLBACK");
        });
        locked_.wait();
    }
    ~ForeignLock() {
        release_ = true;
        other_.join();
    }

private:
    std::latch locked_{1};
    std::atomic<bool> release_{false};
    std::thread other_;
};

FetchedItem item(int i) {
    return FetchedItem{.source = "k", .source_item_id = "k:" + std::to_string(i), .sha256 = "s", .local_path = "/p"};
}

TEST_F(CatalogTest, AWriterThatGivesUpStopsWaitingForAForeignLockAtOnce) {
    ForeignLock lock(dir.path() / "catalog.db");
    std::atomic<bool> stop{false};
    // Taken first: the stop comes 300 ms after it at the earliest.
    const auto started = std::chrono::steady_clock::now();
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(300ms);  // the wait under test lasts this long
        stop = true;
    });
    auto r = register_item(*catalog, item(1), [&stop] { return stop.load(); });
    const auto took = std::chrono::steady_clock::now() - started;
    stopper.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code & 0xff, SQLITE_BUSY) << r.error().message;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 4s);  // not the 5 s busy timeout

    // Once the process stops waiting, every writer fails at once.
    catalog->stop_waiting();
    const auto again = std::chrono::steady_clock::now();
    EXPECT_FALSE(register_item(*catalog, item(2)));
    EXPECT_LT(std::chrono::steady_clock::now() - again, 4s);  // not the busy timeout
}

TEST_F(CatalogTest, AWriterThatWantsToWaitWaitsTheBusyTimeoutOut) {
    std::optional<ForeignLock> lock(std::in_place, dir.path() / "catalog.db");
    std::thread releaser([&lock] {
        std::this_thread::sleep_for(1500ms);  // held for part of the busy timeout
        lock.reset();
    });
    auto r = register_item(*catalog, item(1), [] { return false; });
    releaser.join();
    EXPECT_TRUE(r) << r.error().message;
    EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 1);
}

TEST_F(CatalogTest, WritersWaitingOnAForeignLockLeaveThePoolToReads) {
    add_item("k:known");
    ForeignLock lock(dir.path() / "catalog.db");
    boost::asio::io_context io;
    std::atomic<bool> give_up{false};
    // Many more waiting writers than the pool has threads.
    const int writers = static_cast<int>(4 * pool::writer_slots() + 8);
    std::atomic<int> ended{0};
    std::atomic<int> asked_to_stop{0};
    for (int i = 0; i < writers; ++i)
        boost::asio::co_spawn(
            io,
            [](std::shared_ptr<Catalog> c, FetchedItem f, std::atomic<bool>* stop, std::atomic<int>* done,
               std::atomic<int>* asked) -> boost::asio::awaitable<void> {
                auto w = pool::register_item(std::move(c), std::move(f), [stop, asked] {
                    asked->fetch_add(1);
                    return stop->load();
                });
                (void)co_await std::move(w);
                done->fetch_add(1);
            }(catalog, item(i), &give_up, &ended, &asked_to_stop),
            boost::asio::detached);
    std::thread loop([&io] { io.run(); });
    // A writer asking whether to give up is waiting on the foreign lock.
    EXPECT_TRUE(gf::test::eventually([&] { return asked_to_stop.load() > 0; }));

    const auto asked = std::chrono::steady_clock::now();
    boost::asio::io_context reader_io;
    auto row = gf::test::run_async(reader_io, pool::item_by_source_id(catalog, "k:known"));
    const auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(row && *row);
    EXPECT_LT(took, 4s);  // the writers hold at most their slots, not the pool for the busy timeout

    give_up = true;
    loop.join();
    EXPECT_EQ(ended.load(), writers);
}

}  // namespace
}  // namespace gf::store::test
