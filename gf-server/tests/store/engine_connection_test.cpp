// One connection and its statement cache over a real catalog file: a cached
// statement however its user leaves it is reset with no bindings, so it never
// holds up the transaction around it; kept results last until something is
// committed; each kind of connection opens as its role needs.
#include "store/catalog.hpp"
#include "store/engine/connection.hpp"
#include "store/listed_matches.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <sqlite3.h>

#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

namespace gf::store::test {
namespace {

class EngineConnection : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = open_catalog(path);
        ASSERT_TRUE(opened) << opened.error();
    }
    gf::test::TempDir dir{"gf-connection"};
    std::string path = (dir.path() / "catalog.db").string();
};

bool a_statement_is_active(SQLite::Database& db) {
    for (auto* st = sqlite3_next_stmt(db.getHandle(), nullptr); st; st = sqlite3_next_stmt(db.getHandle(), st))
        if (sqlite3_stmt_busy(st)) return true;
    return false;
}

struct Left {
    const char* name;
    const char* sql;
    // Uses the cached statement and leaves it as its user would.
    std::function<void(CachedStatement&)> use;
    // Uses it again as handed out afresh: what a binding left over would change.
    std::function<void(CachedStatement&)> fresh;
};

void PrintTo(const Left& l, std::ostream* os) { *os << l.name; }

class EngineCachedStatement : public EngineConnection, public ::testing::WithParamInterface<Left> {};

TEST_P(EngineCachedStatement, IsLeftResetWithNoBindingsAndTheTransactionGoesOn) {
    const auto& c = GetParam();
    auto conn = Connection(engine::open_connection(path, engine::Role::writer));
    conn.db.exec("CREATE TABLE cs(k INTEGER PRIMARY KEY, v TEXT NOT NULL)");
    conn.db.exec("INSERT INTO cs VALUES (1, 'a'), (2, 'b'), (3, 'c')");

    conn.db.exec("BEGIN IMMEDIATE");
    conn.db.exec("SAVEPOINT work");
    conn.db.exec("INSERT INTO cs VALUES (4, 'd')");
    const SQLite::Statement* cached = nullptr;
    try {
        auto st = conn.cached(c.sql);
        cached = &*st;
        c.use(st);
    } catch (const std::runtime_error&) {
    }
    ASSERT_NE(cached, nullptr);
    EXPECT_FALSE(a_statement_is_active(conn.db)) << "left active";
    // What a statement left active would have refused.
    EXPECT_NO_THROW(conn.db.exec("SAVEPOINT inner; ROLLBACK TO inner; RELEASE inner"));
    EXPECT_NO_THROW(conn.db.exec("ROLLBACK TO work; RELEASE work"));
    EXPECT_NO_THROW(conn.db.exec("COMMIT"));
    EXPECT_EQ(conn.db.execAndGet("SELECT COUNT(*) FROM cs").getInt(), 3);

    // Handed out again: the same statement, with nothing bound from before.
    auto st = conn.cached(c.sql);
    EXPECT_EQ(&*st, cached);
    c.fresh(st);
}

constexpr const char* select_after = "SELECT k FROM cs WHERE ?1 IS NULL OR k > ?1 ORDER BY k";
constexpr const char* insert_row = "INSERT INTO cs(k, v) VALUES (?1, ?2)";

// Unbound, the listing has every row.
void lists_every_row(CachedStatement& st) {
    int rows = 0;
    while (st->executeStep()) ++rows;
    EXPECT_EQ(rows, 3);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, EngineCachedStatement,
    ::testing::Values(Left{"mid_rows", select_after,
                           [](CachedStatement& st) {
                               st->bind(1, 1);
                               ASSERT_TRUE(st->executeStep());
                           },
                           lists_every_row},
                      Left{"failed_step", insert_row,
                           [](CachedStatement& st) {
                               st->bind(1, 1);  // a key already there
                               st->bind(2, "dup");
                               EXPECT_THROW(st->executeStep(), SQLite::Exception);
                           },
                           [](CachedStatement& st) {
                               // The value bound before would make this a row.
                               st->bind(1, 10);
                               EXPECT_THROW(st->exec(), SQLite::Exception);
                           }},
                      Left{"user_threw_mid_rows", select_after,
                           [](CachedStatement& st) {
                               st->bind(1, 1);
                               st->executeStep();
                               throw std::runtime_error("its user gave up");
                           },
                           lists_every_row}),
    [](const auto& info) { return std::string(info.param.name); });

// Kept results describe the committed catalog: kept across reads, emptied
// once another connection commits anything.
TEST_F(EngineConnection, KeptResultsLastUntilSomethingIsCommitted) {
    auto reader = Connection(engine::open_connection(path, engine::Role::reader));
    auto writer = engine::open_connection(path, engine::Role::writer);
    writer.exec("CREATE TABLE kr(x)");

    reader.current_results().totals["all"] = 7;
    EXPECT_EQ(reader.current_results().totals.count("all"), 1u);
    writer.exec("INSERT INTO kr VALUES (1)");
    EXPECT_TRUE(reader.current_results().totals.empty());

    // A rolled-back write committed nothing: still kept.
    reader.current_results().tag_counts["t"] = {{"stone", 2}};
    writer.exec("BEGIN IMMEDIATE; INSERT INTO kr VALUES (2); ROLLBACK");
    EXPECT_EQ(reader.current_results().tag_counts.count("t"), 1u);
}

// Readers never write; every connection is in WAL, so readers never wait for
// the writer.
TEST_F(EngineConnection, EachRoleOpensAsItNeeds) {
    for (auto role : {engine::Role::writer, engine::Role::reader, engine::Role::maintenance}) {
        SCOPED_TRACE(static_cast<int>(role));
        auto db = engine::open_connection(path, role);
        EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
        EXPECT_EQ(db.execAndGet("PRAGMA foreign_keys").getInt(), 1);
        if (role == engine::Role::reader)
            EXPECT_THROW(db.exec("CREATE TABLE r(x)"), SQLite::Exception);
        else
            EXPECT_NO_THROW(db.exec("CREATE TABLE IF NOT EXISTS w(x)"));
    }
}

// A reader tests items against the kept matches in scope on its thread, and
// fails a statement that asks with none in scope rather than answer.
TEST_F(EngineConnection, AReaderTestsItemsAgainstTheMatchesInScope) {
    auto db = engine::open_connection(path, engine::Role::reader);
    SQLite::Statement ask(db, "SELECT gf_listed_match(?)");
    auto answer = [&](std::int64_t id) {
        ask.tryReset();  // the error of a failed step is not thrown again
        ask.bind(1, id);
        ask.executeStep();
        return ask.getColumn(0).getInt();
    };
    EXPECT_THROW(answer(1), SQLite::Exception);
    ItemIdSet outer, inner;
    outer.insert(1);
    inner.insert(2);
    {
        ListedMatches scope(outer);
        EXPECT_EQ(answer(1), 1);
        EXPECT_EQ(answer(2), 0);
        {
            ListedMatches nested(inner);
            EXPECT_EQ(answer(1), 0);
            EXPECT_EQ(answer(2), 1);
        }
        EXPECT_EQ(answer(1), 1);
        // Another thread has no scope of its own.
        std::thread([&] {
            auto other = engine::open_connection(path, engine::Role::reader);
            EXPECT_THROW(other.execAndGet("SELECT gf_listed_match(1)"), SQLite::Exception);
        }).join();
    }
    EXPECT_THROW(answer(1), SQLite::Exception);
}

}  // namespace
}  // namespace gf::store::test
