// Another program replacing catalog.db or damaging its log files while the
// catalog writes: the catalog notices, stops writing, says why naming the
// file, and never writes into a file other than the one it opened.
#include "catalog_fixture.hpp"

#include "store/engine/file_identity.hpp"
#include "store/read_transaction.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

namespace gf::store::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

FetchedItem item(const std::string& id) {
    FetchedItem f;
    f.source = "kemono";
    f.source_item_id = id;
    f.sha256 = "sha-" + id;
    f.local_path = "/cache/" + id + ".png";
    f.tags = {{"Stone", std::nullopt}};
    return f;
}

// Registers items one after another until stopped, keeping what came back.
class WriteLoad {
public:
    explicit WriteLoad(Catalog& catalog) {
        thread_ = std::thread([this, &catalog] {
            for (int i = 0; !stop_; ++i) {
                auto r = register_item(catalog, item("load-" + std::to_string(i)));
                std::lock_guard lock(mutex_);
                if (r) {
                    ++acknowledged_;
                    if (failed_ > 0) ++acknowledged_after_failure_;
                } else {
                    if (failed_++ == 0) first_error_ = r.error().message;
                }
            }
        });
    }
    ~WriteLoad() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Polls until `n` writes were acknowledged, or failed, within a generous deadline.
    bool wait_acknowledged(int n) { return wait([&] { return acknowledged_ >= n; }); }
    bool wait_failed(int n) { return wait([&] { return failed_ >= n; }); }
    int acknowledged_after_failure() {
        std::lock_guard lock(mutex_);
        return acknowledged_after_failure_;
    }
    std::string first_error() {
        std::lock_guard lock(mutex_);
        return first_error_;
    }

private:
    template <typename Pred>
    bool wait(Pred pred) {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < until) {
            {
                std::lock_guard lock(mutex_);
                if (pred()) return true;
            }
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }
    std::mutex mutex_;
    int acknowledged_ = 0;
    int failed_ = 0;
    int acknowledged_after_failure_ = 0;
    std::string first_error_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The console while it lives; given back (and shown) however the test leaves.
class Console {
public:
    Console() { ::testing::internal::CaptureStdout(); }
    ~Console() {
        if (!taken_) std::fputs(::testing::internal::GetCapturedStdout().c_str(), stdout);
    }
    std::string take() {
        taken_ = true;
        return ::testing::internal::GetCapturedStdout();
    }

private:
    bool taken_ = false;
};

int run_shell(const std::string& script) {
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(CatalogIdentity, ACopyRenamedOverTheCatalogStopsItsWritesAndIsLeftAsItWas) {
    gf::test::TempDir dir("gf-identity");
    const auto path = dir.path() / "catalog.db";
    const auto snapshot = dir.path() / "snapshot.db";
    Console console;
    {
        auto opened = open_catalog(path);
        ASSERT_TRUE(opened) << opened.error();
        auto& catalog = **opened;
        WriteLoad load(catalog);
        ASSERT_TRUE(load.wait_acknowledged(150));
        // What a backup restore or a sync tool does, from another process;
        // then a copy of what it put there, to compare with at the end.
        const std::string p = path.string();
        ASSERT_EQ(run_shell("cp '" + p + "' '" + p + ".copy' && mv '" + p + ".copy' '" + p + "' && cp '" + p +
                            "' '" + snapshot.string() + "'"),
                  0);
        ASSERT_TRUE(load.wait_failed(20)) << "writes went on into a replaced catalog";
        load.stop();
        EXPECT_EQ(load.acknowledged_after_failure(), 0);
        EXPECT_NE(load.first_error().find(p), std::string::npos) << load.first_error();
        EXPECT_NE(load.first_error().find("replaced"), std::string::npos) << load.first_error();
        EXPECT_EQ(catalog.damage().has_value(), true);
        // Reads go on, on the connections opened onto the catalog's own file.
        auto guard = read_catalog(catalog);
        EXPECT_GT(guard.db().execAndGet("SELECT COUNT(*) FROM items").getInt(), 0);
    }
    const std::string out = console.take();
    EXPECT_EQ(occurrences(out, "the catalog stopped writing"), 1u) << out;
    EXPECT_NE(out.find(path.string()), std::string::npos) << out;
    // Nothing of the stopped catalog went into the file that replaced it,
    // not even at its close, and the next start works on it.
    EXPECT_EQ(gf::test::read_file(path), gf::test::read_file(snapshot));
    {
        SQLite::Database after(path.string(), SQLite::OPEN_READWRITE);
        EXPECT_EQ(after.execAndGet("PRAGMA integrity_check").getString(), "ok");
    }
    auto next = open_catalog(path);
    ASSERT_TRUE(next) << next.error();
    EXPECT_TRUE(register_item(**next, item("next-start")));
}

struct LogDamage {
    const char* name;
    const char* file;  // the suffix of the file damaged
    bool remove;       // removed, else truncated to nothing
};

void PrintTo(const LogDamage& d, std::ostream* os) { *os << d.name; }

class CatalogLogDamage : public ::testing::TestWithParam<LogDamage> {};

// The log files damaged by another program while writes go on: noticed,
// written no more, said; the process never dies of it (the index truncated
// under its mapping used to end it with SIGBUS) and reads do not crash.
TEST_P(CatalogLogDamage, IsNoticedAndStopsTheWritesWithoutACrash) {
    const auto& d = GetParam();
    gf::test::TempDir dir("gf-identity");
    const auto path = dir.path() / "catalog.db";
    const fs::path damaged = path.string() + d.file;
    Console console;
    {
        auto opened = open_catalog(path);
        ASSERT_TRUE(opened) << opened.error();
        auto& catalog = **opened;
        WriteLoad load(catalog);
        ASSERT_TRUE(load.wait_acknowledged(100));
        ASSERT_TRUE(fs::exists(damaged));
        const auto faults_before = engine::shm_faults_seen();
        if (d.remove)
            fs::remove(damaged);
        else
            fs::resize_file(damaged, 0);
        ASSERT_TRUE(load.wait_failed(20)) << "writes went on with " << damaged << " damaged";
        load.stop();
        EXPECT_EQ(load.acknowledged_after_failure(), 0);
        EXPECT_NE(load.first_error().find(damaged.string()), std::string::npos) << load.first_error();
        // A read may fail on the damaged files; it must not bring the process
        // down (reads on the index cut under their mapping touch past its end).
        for (int i = 0; i < 5; ++i) {
            try {
                auto guard = read_catalog(catalog);
                ReadTransaction tx(guard.db());
                guard.db().execAndGet("SELECT COUNT(*) FROM items i JOIN tags t ON t.item_id = i.item_id");
            } catch (const SQLite::Exception&) {
            }
        }
        // The index cut under its mapping was touched past its end, and lived.
        if (std::string(d.file) == "-shm" && !d.remove) {
            EXPECT_GT(engine::shm_faults_seen(), faults_before);
        }
        EXPECT_FALSE(register_item(catalog, item("after-damage")));
    }
    const std::string out = console.take();
    EXPECT_EQ(occurrences(out, "the catalog stopped writing"), 1u) << out;
    EXPECT_NE(out.find(damaged.string()), std::string::npos) << out;
}

// Another SQLite program on the same catalog may copy the log back and cut
// it: that is no damage, and the writes go on.
TEST(CatalogIdentity, AnotherSQLiteProgramCuttingTheLogIsNoDamage) {
    gf::test::TempDir dir("gf-identity");
    const auto path = dir.path() / "catalog.db";
    auto opened = open_catalog(path);
    ASSERT_TRUE(opened) << opened.error();
    WriteLoad load(**opened);
    ASSERT_TRUE(load.wait_acknowledged(100));
    for (int i = 0; i < 5; ++i) {
        SQLite::Database other(path.string(), SQLite::OPEN_READWRITE);
        other.setBusyTimeout(5000);
        other.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        ASSERT_TRUE(load.wait_acknowledged(100 + 50 * (i + 1)));
    }
    load.stop();
    EXPECT_EQ(load.first_error(), "");
    EXPECT_FALSE((**opened).damage()) << *(**opened).damage();
}

INSTANTIATE_TEST_SUITE_P(Files, CatalogLogDamage,
                         ::testing::Values(LogDamage{"IndexTruncated", "-shm", false},
                                           LogDamage{"IndexRemoved", "-shm", true},
                                           LogDamage{"LogTruncated", "-wal", false},
                                           LogDamage{"LogRemoved", "-wal", true}),
                         [](const ::testing::TestParamInfo<LogDamage>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace gf::store::test
