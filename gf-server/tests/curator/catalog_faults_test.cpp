// Curate runs whose writes fail for a while (a full or failing disk, a locked
// catalog, a failing cache folder), and runs whose steps throw: no item is
// lost without a trace, none is counted twice, a stopped run ends at once.
#include "curate_fixture.hpp"

#include "core/failpoint.hpp"
#include "curator/pipeline/catalog_write.hpp"
#include "curator/pipeline/record.hpp"
#include "support/eventually.hpp"

#include <latch>
#include <thread>

namespace gf::curator::test {
namespace {

namespace fp = gf::failpoint;
namespace fs = std::filesystem;

const std::string keep_reply = R"({"scores":{"vuzaviz_probe":0.9,"vuzaviz_heuristic":0.5}})";

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
    ~ScopedEnv() { unsetenv(name_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
};

class CatalogFaults : public CurateTest {
protected:
    CatalogFaults() { forget_catalog_failing_fast(); }
    ~CatalogFaults() override {
        fp::disarm_all();
        forget_catalog_failing_fast();
    }

    void add_posts(int n) {
        for (int i = 0; i < n; ++i) add("stone", {std::to_string(i), "stone", image(std::to_string(i), keep_reply)});
    }

    // Items with a decision row in the catalog.
    int decided(int posts) {
        int n = 0;
        for (int i = 0; i < posts; ++i) n += decision(item_id(std::to_string(i))).keep != -1;
        return n;
    }

    // The promises every faulty run keeps: it ended with `done`; every item
    // the run showed as kept or rejected is in the catalog with that
    // decision; every other item is shown failed or was never shown
    // classified, and is counted once in `errors`.
    void expect_nothing_lost(const RunResult& r, int posts) {
        ASSERT_FALSE(r.names().empty());
        EXPECT_EQ(r.names().back(), "done");
        int shown_failed = 0;
        for (int i = 0; i < posts; ++i) {
            const std::string id = item_id(std::to_string(i));
            const auto stored = decision(id);
            const ItemEvent* e = r.classified(id);
            const bool failed_event = e && !e->flags.empty() && e->flags.front() == kNotSaved;
            if (e && !failed_event) {
                EXPECT_EQ(stored.keep, e->keep ? 1 : 0) << id << " was shown decided but the catalog lacks it";
            } else {
                EXPECT_EQ(stored.keep, -1) << id;
                if (failed_event) {
                    EXPECT_FALSE(e->keep) << id;
                    ++shown_failed;
                }
            }
        }
        EXPECT_EQ(static_cast<std::uint64_t>(decided(posts)) + r.stats.errors, static_cast<std::uint64_t>(posts))
            << "an item was lost without a trace or counted twice";
        EXPECT_EQ(r.stats.kept + r.stats.rejected, static_cast<std::uint64_t>(decided(posts)));
        (void)shown_failed;
    }
};

// A fault on one write path for a while, in the middle of a run.
struct FaultRow {
    std::string_view site;
    fp::Fault fault;
    bool retried;  // the run waits the fault out: every item is saved
};

TEST_F(CatalogFaults, EveryWritePathUnderEachFaultLosesNothingSilently) {
    const FaultRow rows[] = {
        {fp::catalog_write, fp::Fault::no_space, true},  {fp::catalog_write, fp::Fault::io_error, true},
        {fp::catalog_lock, fp::Fault::busy, true},        {fp::cache_write, fp::Fault::no_space, false},
        {fp::cache_write, fp::Fault::io_error, false},    {fp::cache_fsync, fp::Fault::io_error, false},
        {fp::cache_rename, fp::Fault::io_error, false},
    };
    constexpr int posts = 8;
    add_posts(posts);
    // The worker's start is not part of any row's fault window.
    (void)run(params("nothing"));
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.site) + " fault " + std::to_string(static_cast<int>(row.fault)));
        // A fresh catalog and cache for each row, so every item is written again.
        fs::remove_all(dir / "cache");
        {
            SQLite::Database db((dir / "catalog.db").string(), SQLite::OPEN_READWRITE);
            db.exec("DELETE FROM decisions; DELETE FROM scores; DELETE FROM tags; DELETE FROM items");
        }
        fp::arm_window(row.site, row.fault, 600ms);
        const auto started = std::chrono::steady_clock::now();
        auto r = run(params("stone"));
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_GT(fp::failures(row.site), 0u) << "the fault never fired";
        fp::disarm_all();
        ASSERT_NO_FATAL_FAILURE(expect_nothing_lost(r, posts));
        EXPECT_LT(took, 20s);
        if (row.retried) {
            EXPECT_EQ(decided(posts), posts);
            EXPECT_EQ(r.stats.errors, 0u);
        } else {
            // A failed cache write drops its item with a warning that names it.
            auto logs = r.logs();
            const auto warned = std::count_if(logs.begin(), logs.end(), [](const std::string& l) {
                return l.starts_with("warn: disk write failed: kemono:patreon:u1:");
            });
            EXPECT_EQ(static_cast<std::uint64_t>(warned), r.stats.errors);
            EXPECT_GE(r.stats.errors, 1u);
        }
    }
}

TEST_F(CatalogFaults, EveryFailedCacheWriteGivesItsFileSlotBack) {
    // Far more failed writes than files may be written at once: a slot kept
    // by a failure would leave the later images waiting for good.
    constexpr int posts = 48;
    add_posts(posts);
    fp::arm_for(fp::cache_write, fp::Fault::io_error, 60s);
    const auto started = std::chrono::steady_clock::now();
    ::testing::internal::CaptureStdout();
    auto failed = run(params("stone"));
    const std::string out = ::testing::internal::GetCapturedStdout();
    fp::disarm_all();
    // The console gets the failures once, with their count; the job log one line each.
    std::size_t lines = 0;
    for (auto p = out.find("could not be saved to the image cache"); p != std::string::npos;
         p = out.find("could not be saved to the image cache", p + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << out;
    EXPECT_NE(out.find(std::to_string(posts) + " image(s) of this run could not be saved"), std::string::npos) << out;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_EQ(failed.stats.errors, static_cast<std::uint64_t>(posts));
    EXPECT_EQ(failed.stats.downloaded, 0u);
    auto saved = run(params("stone"));
    EXPECT_EQ(saved.stats.errors, 0u);
    EXPECT_EQ(saved.stats.downloaded, static_cast<std::uint64_t>(posts));
}

TEST_F(CatalogFaults, AWriteFailingPastTheBoundIsOneErrorWithAConsoleLine) {
    ScopedEnv bound("CATALOG_WRITE_RETRY_SECS", "1");
    constexpr int posts = 4;
    add_posts(posts);
    // The first run registers every item; the second cannot record them.
    auto first = run(params("stone"));
    ASSERT_EQ(first.stats.errors, 0u);
    {
        SQLite::Database db((dir / "catalog.db").string(), SQLite::OPEN_READWRITE);
        db.exec("DELETE FROM decisions");
    }
    fp::arm_for(fp::catalog_write, fp::Fault::no_space, 60s);
    ::testing::internal::CaptureStdout();
    auto r = run(params("stone"));
    const std::string out = ::testing::internal::GetCapturedStdout();
    fp::disarm_all();

    ASSERT_NO_FATAL_FAILURE(expect_nothing_lost(r, posts));
    EXPECT_EQ(r.stats.errors, static_cast<std::uint64_t>(posts));
    EXPECT_EQ(r.stats.kept, 0u);
    for (int i = 0; i < posts; ++i) {
        const std::string id = item_id(std::to_string(i));
        const ItemEvent* e = r.classified(id);
        ASSERT_TRUE(e) << id;
        EXPECT_EQ(e->flags, std::vector<std::string>{kNotSaved}) << id;
        auto line = out.find("catalog write failed; the item is not saved id=\"" + id + "\"");
        EXPECT_NE(line, std::string::npos) << id << "\n" << out;
        EXPECT_NE(out.find("database or disk is full", line), std::string::npos) << out;
    }
    // The job log says it once for the run.
    auto logs = r.logs();
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                            [](const std::string& l) { return l.starts_with("error: catalog write failed for "); }),
              1);
}

TEST_F(CatalogFaults, AFullCatalogDiskFailsTheNextWritesAtOnceAndSaysItInWordsOnce) {
    constexpr int posts = 4;
    add_posts(posts);
    auto first = run(params("stone"));
    ASSERT_EQ(first.stats.errors, 0u);
    {
        SQLite::Database db((dir / "catalog.db").string(), SQLite::OPEN_READWRITE);
        db.exec("DELETE FROM decisions");
    }
    fp::arm_for(fp::catalog_write, fp::Fault::no_space, 3600s);
    ::testing::internal::CaptureStdout();
    RunResult full;
    {
        ScopedEnv bound("CATALOG_WRITE_RETRY_SECS", "1");
        full = run(params("stone"));
    }
    // The disk still full and an hour's bound: a run that waited for it
    // would not end; the run fails its writes at once instead.
    RunResult still_full;
    {
        ScopedEnv bound("CATALOG_WRITE_RETRY_SECS", "3600");
        still_full = run(params("stone"));
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    fp::disarm_all();
    for (const RunResult* r : {&full, &still_full}) {
        ASSERT_NO_FATAL_FAILURE(expect_nothing_lost(*r, posts));
        EXPECT_EQ(r->stats.errors, static_cast<std::uint64_t>(posts));
        auto logs = r->logs();
        EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                                [](const std::string& l) {
                                    return l.starts_with("error: catalog write failed for ") &&
                                           l.find("the disk holding catalog.db is full") != std::string::npos;
                                }),
                  1)
            << ::testing::PrintToString(logs);
    }
    const std::string said = "catalog writes failed for longer than CATALOG_WRITE_RETRY_SECS";
    const auto line = out.find(said);
    ASSERT_NE(line, std::string::npos) << out;
    EXPECT_EQ(out.find(said, line + 1), std::string::npos) << "said more than once:\n" << out;
    EXPECT_NE(out.find("the disk holding catalog.db is full", line), std::string::npos) << out;
    // Space freed: the next run works.
    auto freed = run(params("stone"));
    EXPECT_EQ(freed.stats.errors, 0u);
    EXPECT_EQ(decided(posts), posts);
}

TEST_F(CatalogFaults, AReplacedCatalogFailsTheWritesOfEveryRunAndEachSaysWhy) {
    constexpr int posts = 3;
    add_posts(posts);
    auto first = run(params("stone"));
    ASSERT_EQ(first.stats.errors, 0u);
    // A restore from a copy, as a backup or sync tool makes it.
    const auto db = dir / "catalog.db";
    fs::copy_file(db, dir / "catalog.db.copy");
    fs::rename(dir / "catalog.db.copy", db);
    for (int round = 0; round < 2; ++round) {
        auto r = run(params("stone"));
        ASSERT_FALSE(r.names().empty());
        EXPECT_EQ(r.names().back(), "done");
        EXPECT_EQ(r.stats.errors, static_cast<std::uint64_t>(posts)) << "round " << round;
        EXPECT_EQ(r.stats.kept + r.stats.rejected, 0u) << "round " << round;
        auto logs = r.logs();
        EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                                [&](const std::string& l) {
                                    return l.starts_with("error: catalog write failed for ") &&
                                           l.find(db.string() + " is no longer the file") != std::string::npos;
                                }),
                  1)
            << ::testing::PrintToString(logs);
    }
}

TEST_F(CatalogFaults, StopEndsTheRunAtOnceWhileAnotherProgramHoldsTheLock) {
    constexpr int posts = 12;
    add_posts(posts);
    std::latch locked(1);
    std::atomic<bool> release{false};
    std::thread other([this, &locked, &release] {
        SQLite::Database db((dir / "catalog.db").string(), SQLite::OPEN_READWRITE);
        db.exec("BEGIN IMMEDIATE");
        locked.count_down();
        for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(10ms);
        db.exec("COMMIT");
    });
    locked.wait();
    auto job = new_job(params("stone"));
    auto rx = job->events.subscribe();
    std::chrono::steady_clock::time_point cancelled_at;
    std::thread stopper([this, &job, &cancelled_at] {
        // Once the run's writes wait on the lock (how long the stop then
        // takes is what is measured).
        EXPECT_TRUE(gf::test::eventually([&] { return catalog->write_queue().leading; }));
        cancelled_at = std::chrono::steady_clock::now();
        job->cancel();
    });
    gf::test::run_async(io, run_job_task(context(job), io.get_executor()), 2);
    const auto ended = std::chrono::steady_clock::now();
    stopper.join();
    release = true;
    other.join();

    EXPECT_LT(ended - cancelled_at, 3s);  // not the 5 s busy timeout
    RunStats stats;
    for (auto& e : drain(rx))
        if (auto* d = std::get_if<DoneEvent>(&e)) stats = d->stats;
    EXPECT_TRUE(stats.finished);
    // What could not be written is not shown as kept, and what the stop
    // gave up is no error.
    EXPECT_EQ(stats.kept, static_cast<std::uint64_t>(decided(posts)));
    EXPECT_EQ(stats.errors, 0u);
}

TEST_F(CatalogFaults, WritesWaitOutAForeignLockPastTheBusyTimeout) {
    constexpr int posts = 12;
    add_posts(posts);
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
    EXPECT_EQ(r.stats.errors, 0u);
    EXPECT_EQ(decided(posts), posts);
    EXPECT_EQ(r.stats.kept, static_cast<std::uint64_t>(posts));
}

// A worker fetches on while the images it fetched last wait to be synced and
// registered: a slow disk or a locked catalog must not set the pace of the
// downloads. Every image is still registered before the run ends.
TEST_F(CatalogFaults, AWorkerFetchesOnWhileItsLastImagesWaitForTheCatalog) {
    ScopedEnv one_download("DOWNLOAD_CONCURRENCY", "1");
    constexpr int posts = 6;
    constexpr std::size_t wanted = 4;  // one fetching, three waiting for the catalog
    add_posts(posts);
    // The worker's start is not part of the wait.
    (void)run(params("nothing"));
    up.clear_requests();
    auto images_fetched = [this] {
        std::size_t n = 0;
        for (const auto& r : up.requests()) n += r.path.starts_with("/data/img/");
        return n;
    };
    std::latch locked(1);
    std::size_t fetched_while_locked = 0;
    std::thread other([this, &locked, &fetched_while_locked, &images_fetched] {
        SQLite::Database db((dir / "catalog.db").string(), SQLite::OPEN_READWRITE);
        db.exec("BEGIN IMMEDIATE");
        locked.count_down();
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (images_fetched() < wanted && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        fetched_while_locked = images_fetched();
        db.exec("COMMIT");
    });
    locked.wait();
    auto r = run(params("stone"));
    other.join();
    EXPECT_GE(fetched_while_locked, wanted) << "the worker waited for its last image's registration";
    EXPECT_EQ(r.stats.errors, 0u);
    EXPECT_EQ(r.stats.downloaded, static_cast<std::uint64_t>(posts));
    EXPECT_EQ(decided(posts), posts);
}

// A step that throws for one item costs that item only: it is logged and
// counted, and the pool keeps its worker.
TEST_F(CatalogFaults, AThrowingStepIsLoggedCountedAndItsWorkerGoesOn) {
    ScopedEnv one_download("DOWNLOAD_CONCURRENCY", "1");
    ScopedEnv one_classify("CLASSIFY_CONCURRENCY", "1");
    constexpr int posts = 5;
    add_posts(posts);
    for (auto site : {fp::stage_download, fp::stage_classify}) {
        SCOPED_TRACE(std::string(site));
        {
            SQLite::Database db((dir / "catalog.db").string(), SQLite::OPEN_READWRITE);
            db.exec("DELETE FROM decisions");
        }
        fp::arm_hits(site, fp::Fault::io_error, 1);
        ::testing::internal::CaptureStdout();
        auto r = run(params("stone"));
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(r.stats.errors, 1u);
        EXPECT_EQ(decided(posts), posts - 1);
        EXPECT_EQ(r.stats.kept, static_cast<std::uint64_t>(posts - 1));
        auto logs = r.logs();
        const std::string step = site == fp::stage_download ? "download" : "classify";
        EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                                [&](const std::string& l) {
                                    return l.starts_with("error: " + step + " step failed for kemono:patreon:u1:") &&
                                           l.ends_with("injected failure");
                                }),
                  1)
            << ::testing::PrintToString(logs);
        EXPECT_NE(out.find("ERROR pipeline step failed step=\"" + step + "\""), std::string::npos) << out;
    }
}

}  // namespace
}  // namespace gf::curator::test
