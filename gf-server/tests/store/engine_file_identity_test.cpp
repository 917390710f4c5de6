// The catalog's files as the writer opened them, watched on a bare writer
// connection: whatever another program does to the database file, its log or
// its index is seen by the next check, said naming the file, and kept.
#include "store/catalog.hpp"
#include "store/engine/connection.hpp"
#include "store/engine/file_identity.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

namespace gf::store::test {
namespace {

namespace fs = std::filesystem;

// A catalog file made by the catalog and closed again, then one writer
// connection on it with a few commits still in its log.
class EngineFileIdentity : public ::testing::Test {
protected:
    void SetUp() override {
        engine::guard_shm_faults();
        {
            auto opened = open_catalog(path);
            ASSERT_TRUE(opened) << opened.error();
        }
        writer.emplace(engine::open_connection(path.string(), engine::Role::writer));
        writer->exec("CREATE TABLE IF NOT EXISTS scratch(n INTEGER)");
        for (int i = 0; i < 5; ++i) writer->exec("INSERT INTO scratch VALUES (" + std::to_string(i) + ")");
        ASSERT_TRUE(fs::exists(path.string() + "-wal"));
        ASSERT_TRUE(fs::exists(path.string() + "-shm"));
    }
    void TearDown() override { identity.reset(); }

    sqlite3* handle() { return writer->getHandle(); }

    gf::test::TempDir dir{"gf-identity-part"};
    fs::path path = dir.path() / "catalog.db";
    std::optional<SQLite::Database> writer;
    std::optional<engine::FileIdentity> identity;
};

// Another program's copy renamed over the catalog (a backup restore, a sync tool).
void replace_database(const fs::path& db) {
    const fs::path copy = db.string() + ".restored";
    fs::copy_file(db, copy);
    fs::rename(copy, db);
}

struct Damage {
    const char* name;
    std::function<void(const fs::path&)> act;
    bool damaged;
    std::string names;  // what the reason names: the path and this suffix
    bool log_damaged;
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class FileIdentityDamage : public EngineFileIdentity, public ::testing::WithParamInterface<Damage> {};

TEST_P(FileIdentityDamage, IsSeenByTheNextCheckAndKept) {
    const auto& d = GetParam();
    identity.emplace(path.string());
    ASSERT_TRUE(identity->adopt(handle()));
    ASSERT_EQ(identity->check(handle()), std::nullopt);
    ASSERT_TRUE(identity->path_is_ours());

    d.act(path);
    const auto why = identity->check(handle());
    if (!d.damaged) {
        EXPECT_EQ(why, std::nullopt) << *why;
        EXPECT_TRUE(identity->path_is_ours());
        // The writer goes on, and its next commits are no damage either.
        writer->exec("INSERT INTO scratch VALUES (99)");
        EXPECT_EQ(identity->check(handle()), std::nullopt);
        return;
    }
    ASSERT_TRUE(why.has_value());
    EXPECT_NE(why->find(path.string() + d.names), std::string::npos) << *why;
    EXPECT_EQ(identity->damage(), why);
    EXPECT_EQ(identity->log_damaged(), d.log_damaged);
    // No connection may be opened on the path any more, whatever it holds now.
    EXPECT_FALSE(identity->path_is_ours());
    // Kept for good: the writer committing on does not make it go away.
    try {
        writer->exec("INSERT INTO scratch VALUES (99)");
    } catch (const SQLite::Exception&) {
    }
    EXPECT_EQ(identity->check(handle()), why);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, FileIdentityDamage,
    ::testing::Values(
        Damage{"database_replaced", replace_database, true, "", false},
        Damage{"database_removed", [](const fs::path& db) { fs::remove(db); }, true, "", false},
        Damage{"log_removed", [](const fs::path& db) { fs::remove(db.string() + "-wal"); }, true, "-wal", true},
        Damage{"log_cut", [](const fs::path& db) { fs::resize_file(db.string() + "-wal", 0); }, true, "-wal", true},
        Damage{"index_removed", [](const fs::path& db) { fs::remove(db.string() + "-shm"); }, true, "-shm", true},
        Damage{"index_cut", [](const fs::path& db) { fs::resize_file(db.string() + "-shm", 0); }, true, "-shm", true},
        // Another SQLite program copying the log back and cutting it resets
        // the index first: no damage.
        Damage{"log_cut_by_sqlite",
               [](const fs::path& db) {
                   SQLite::Database other(db.string(), SQLite::OPEN_READWRITE);
                   other.exec("PRAGMA wal_checkpoint(TRUNCATE)");
                   EXPECT_EQ(fs::file_size(db.string() + "-wal"), 0u);
               },
               false, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Replaced between the writer's open and its adoption: refused at once.
TEST_F(EngineFileIdentity, AFileReplacedBeforeTheWriterIsAdoptedIsRefused) {
    identity.emplace(path.string());
    replace_database(path);
    EXPECT_FALSE(identity->adopt(handle()));
    const auto why = identity->damage();
    ASSERT_TRUE(why.has_value());
    EXPECT_NE(why->find(path.string()), std::string::npos) << *why;
    EXPECT_FALSE(identity->path_is_ours());
    EXPECT_FALSE(identity->log_damaged());
}

// Without a file (an in-memory catalog) there is nothing to watch.
TEST_F(EngineFileIdentity, AnUnnamedCatalogIsNeverDamaged) {
    SQLite::Database memory(":memory:", SQLite::OPEN_READWRITE);
    engine::FileIdentity unnamed{std::string()};
    EXPECT_TRUE(unnamed.adopt(memory.getHandle()));
    EXPECT_EQ(unnamed.check(memory.getHandle()), std::nullopt);
    EXPECT_TRUE(unnamed.path_is_ours());
}

}  // namespace
}  // namespace gf::store::test
