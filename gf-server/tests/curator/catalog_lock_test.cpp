// A curate run while another program holds the catalog's write lock past the
// busy timeout: the writes that waited fail and are counted, the catalog
// works again the moment the lock is gone.
#include "curate_fixture.hpp"

#include <latch>
#include <thread>

namespace gf::curator::test {
namespace {

const std::string keep_reply = R"({"scores":{"vuzaviz_probe":0.9,"vuzaviz_heuristic":0.5}})";

TEST_F(CurateTest, WritesFailedUnderAForeignLockAreCountedAndLaterOnesAreSaved) {
    constexpr int posts = 12;
    for (int i = 0; i < posts; ++i) add("stone", {std::to_string(i), "stone", image(std::to_string(i), keep_reply)});

    // Another program: BEGIN EXCLUSIVE for 6 s, one more than the busy timeout.
    std::latch locked(1);
    std::thread other([this, &locked] {
        SQLite::Database db((dir / "catalog.db").string(), SQLite::OPEN_READWRITE);
        db.exec("BEGIN EXCLUSIVE");
        locked.count_down();
        std::this_thread::sleep_for(6s);
        db.exec("COMMIT");
    });
    locked.wait();
    auto r = run(params("stone"));
    other.join();

    int decided = 0;
    for (int i = 0; i < posts; ++i) decided += decision(item_id(std::to_string(i))).keep == 1;
    EXPECT_EQ(r.stats.downloaded, static_cast<std::uint64_t>(posts));
    EXPECT_GE(r.stats.errors, 1u);
    // Every item is either saved or counted as failed, and the writes after
    // the lock went away were saved.
    EXPECT_EQ(decided + static_cast<int>(r.stats.errors), posts);
    EXPECT_GT(decided, 0);
    auto logs = r.logs();
    auto failed = std::count_if(logs.begin(), logs.end(), [](const std::string& l) {
        return l.starts_with("error: catalog write failed for kemono:patreon:u1:");
    });
    EXPECT_EQ(failed, 1) << ::testing::PrintToString(logs);

    // A second run over the same items saves every one of them.
    auto again = run(params("stone"));
    EXPECT_EQ(again.stats.errors, 0u);
    for (int i = 0; i < posts; ++i) EXPECT_EQ(decision(item_id(std::to_string(i))).keep, 1) << i;
}

}  // namespace
}  // namespace gf::curator::test
