// The planner statistics on their own, over real catalog files that grew
// since they were last analysed: rebuilt only after many writes once the
// writers are quiet, never while one waits, and a rebuild a writer cut short
// is tried again without waiting for as many writes once more.
#include "store/catalog.hpp"
#include "store/engine/connection.hpp"
#include "store/engine/statistics.hpp"
#include "store/items.hpp"
#include "support/temp_dir.hpp"
#include "thread_state.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace gf::store::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int items_added = 200;

// A catalog analysed while empty, then grown by `items_added` items and closed.
std::string grown_catalog(const gf::test::TempDir& dir) {
    const auto path = dir.path() / "catalog.db";
    auto opened = open_catalog(path);
    EXPECT_TRUE(opened) << opened.error();
    for (int i = 0; i < items_added; ++i) {
        FetchedItem f;
        f.source = "kemono";
        f.source_item_id = "kemono:" + std::to_string(i);
        f.sha256 = "sha-" + std::to_string(i);
        f.local_path = "/cache/" + std::to_string(i) + ".png";
        f.tags = {{"Stone", std::nullopt}};
        auto r = register_item(**opened, f);
        EXPECT_TRUE(r) << r.error().message;
    }
    return path.string();
}

// The item count the statistics of the file say, read on a connection of its own.
std::int64_t analysed_items(const std::string& path) {
    SQLite::Database db(path, SQLite::OPEN_READONLY);
    SQLite::Statement st(db, "SELECT CAST(stat AS INTEGER) FROM sqlite_stat1 WHERE idx='sqlite_autoindex_items_1'");
    return st.executeStep() ? st.getColumn(0).getInt64() : 0;
}

struct Due {
    const char* name;
    int writes;         // ended since the catalog was opened
    int still_waiting;  // writers that started and have not ended
    bool rebuilt;
};

void PrintTo(const Due& d, std::ostream* os) { *os << d.name; }

class EngineStatistics : public ::testing::TestWithParam<Due> {};

TEST_P(EngineStatistics, RebuiltOnlyAfterManyWritesOnceTheWritersAreQuiet) {
    const auto& c = GetParam();
    gf::test::TempDir dir("gf-statistics");
    const auto path = grown_catalog(dir);
    auto maintenance = engine::open_connection(path, engine::Role::maintenance);
    engine::Statistics statistics;
    for (int i = 0; i < c.writes; ++i) {
        statistics.write_started();
        statistics.write_ended();
    }
    for (int i = 0; i < c.still_waiting; ++i) statistics.write_started();
    const auto last_write = Clock::now();
    ASSERT_EQ(analysed_items(path), 0);

    // Asked while the last write is still recent: never a rebuild then (the
    // ask comes before the quiet time is out however slowly this thread runs,
    // unless it was held up past it; then it is the quiet case below).
    statistics.refresh(maintenance);
    if (Clock::now() - last_write < engine::quiet_before_statistics) {
        EXPECT_EQ(statistics.epoch(), 0u);
    }

    // Quiet for longer than the writers must be.
    ASSERT_TRUE(wait_until([&] { return Clock::now() - last_write > engine::quiet_before_statistics; }));
    statistics.refresh(maintenance);
    EXPECT_EQ(statistics.epoch(), c.rebuilt ? 1u : 0u);
    EXPECT_EQ(analysed_items(path), c.rebuilt ? items_added : 0);
    // Done: not again until as many writes more.
    statistics.refresh(maintenance);
    EXPECT_EQ(statistics.epoch(), c.rebuilt ? 1u : 0u);
    for (int i = 0; i < c.still_waiting; ++i) statistics.write_ended();
}

INSTANTIATE_TEST_SUITE_P(Engine, EngineStatistics,
                         ::testing::Values(Due{"too_few_writes", int(engine::writes_before_statistics) - 1, 0, false},
                                           Due{"a_writer_still_waits", int(engine::writes_before_statistics), 1, false},
                                           Due{"due", int(engine::writes_before_statistics), 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A writer that comes while the rebuild runs stops it at once; the rebuild is
// tried again once the writers are quiet, without as many writes once more.
TEST(EngineStatisticsRebuild, GivesWayToAWriterAndIsTriedAgain) {
    gf::test::TempDir dir("gf-statistics");
    const auto path = grown_catalog(dir);
    auto maintenance = engine::open_connection(path, engine::Role::maintenance);
    engine::Statistics statistics;
    for (std::uint64_t i = 0; i < engine::writes_before_statistics; ++i) {
        statistics.write_started();
        statistics.write_ended();
    }
    // The writer arrives the moment the rebuild itself begins.
    struct Arrival {
        engine::Statistics* statistics;
        int arrived = 0;
    } arrival{&statistics};
    sqlite3_trace_v2(
        maintenance.getHandle(), SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void*, void* x) -> int {
            auto* a = static_cast<Arrival*>(ctx);
            const char* sql = static_cast<const char*>(x);
            if (a->arrived == 0 && std::strncmp(sql, "ANALYZE", 7) == 0) {
                ++a->arrived;
                a->statistics->write_started();
            }
            return 0;
        },
        &arrival);
    auto quiet_from = Clock::now();
    ASSERT_TRUE(wait_until([&] { return Clock::now() - quiet_from > engine::quiet_before_statistics; }));
    statistics.refresh(maintenance);
    ASSERT_EQ(arrival.arrived, 1) << "the rebuild never began";
    EXPECT_EQ(statistics.epoch(), 0u);
    EXPECT_EQ(analysed_items(path), 0) << "a rebuild a writer stopped left statistics behind";

    // That one writer ends, and only it: the rebuild is due again at once.
    statistics.write_ended();
    quiet_from = Clock::now();
    ASSERT_TRUE(wait_until([&] { return Clock::now() - quiet_from > engine::quiet_before_statistics; }));
    statistics.refresh(maintenance);
    EXPECT_EQ(statistics.epoch(), 1u);
    EXPECT_EQ(analysed_items(path), items_added);
    sqlite3_trace_v2(maintenance.getHandle(), 0, nullptr, nullptr);
}

}  // namespace
}  // namespace gf::store::test
