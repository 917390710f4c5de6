// The writer's group commit over a real catalog file: writes queued while a
// commit runs are gathered into shared commits of at most a batch each, run
// in the order they came, and one writer's failure reaches only those it
// must: a failed commit fails every write of its batch and none of another.
#include "store/catalog.hpp"
#include "support/temp_dir.hpp"
#include "thread_state.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace gf::store::test {
namespace {

// The most writers one commit takes.
constexpr int batch_limit = 64;

enum class Fails { none, returns, throws, breaks_commit };

struct Batching {
    const char* name;
    int writers;  // queued behind a commit that is held up
    int failing;  // which of them fails (-1: none)
    Fails how;
};

void PrintTo(const Batching& b, std::ostream* os) { *os << b.name; }

class EngineGroupCommit : public ::testing::TestWithParam<Batching> {
protected:
    void SetUp() override {
        auto opened = open_catalog(dir.path() / "catalog.db");
        ASSERT_TRUE(opened) << opened.error();
        catalog = *opened;
        auto guard = lock_catalog(*catalog);
        // A row naming a missing parent fails only at the commit.
        guard.db().exec(
            "CREATE TABLE gc_parent(id INTEGER PRIMARY KEY);"
            "CREATE TABLE gc_rows(writer INTEGER NOT NULL,"
            " parent INTEGER REFERENCES gc_parent(id) DEFERRABLE INITIALLY DEFERRED)");
    }

    static CatalogResult<void> insert(CatalogGuard& g, int writer, std::optional<int> parent = std::nullopt) {
        auto st = g.cached("INSERT INTO gc_rows(writer, parent) VALUES (?1, ?2)");
        st->bind(1, writer);
        if (parent)
            st->bind(2, *parent);
        else
            st->bind(2);
        st->exec();
        return {};
    }

    // Writers present in the file, in the order their rows were written.
    std::vector<int> written() {
        auto guard = lock_catalog(*catalog);
        SQLite::Statement st(guard.db(), "SELECT writer FROM gc_rows ORDER BY rowid");
        std::vector<int> out;
        while (st.executeStep()) out.push_back(st.getColumn(0).getInt());
        return out;
    }

    gf::test::TempDir dir{"gf-group-commit"};
    std::shared_ptr<Catalog> catalog;
};

// A first write holds its commit up while the others queue one after another
// behind it, so the batches they form and their order are known.
TEST_P(EngineGroupCommit, QueuedWritesShareCommitsInTheirOrderAndFailAlone) {
    const auto& c = GetParam();
    const std::uint64_t commits_before = catalog->commits();
    std::atomic<bool> plug_running{false};
    std::atomic<bool> plug_released{false};
    std::thread plug([&] {
        auto r = catalog->write([&](CatalogGuard& g) {
            plug_running = true;
            plug_released.wait(false);
            return insert(g, -1);
        });
        EXPECT_TRUE(r) << r.error().message;
    });
    ASSERT_TRUE(wait_until([&] { return plug_running.load(); }));

    struct Outcome {
        std::atomic<pid_t> tid{0};
        bool ok = false;
        bool threw = false;
        int code = 0;
    };
    std::vector<Outcome> outcomes(c.writers);
    std::vector<std::thread> writers;
    for (int i = 0; i < c.writers; ++i) {
        auto& out = outcomes[i];
        writers.emplace_back([&, i] {
            out.tid = this_thread_id();
            try {
                auto r = catalog->write([&, i](CatalogGuard& g) -> CatalogResult<void> {
                    if (i != c.failing) return insert(g, i);
                    switch (c.how) {
                    case Fails::none:
                        return insert(g, i);
                    case Fails::returns:
                        return std::unexpected(CatalogError{SQLITE_CONSTRAINT, "refused by its writer"});
                    case Fails::throws:
                        (void)insert(g, i);
                        throw std::runtime_error("a writer's bug");
                    case Fails::breaks_commit:
                        return insert(g, i, 12345);
                    }
                    return {};
                });
                out.ok = r.has_value();
                if (!r) out.code = r.error().code;
            } catch (const std::runtime_error&) {
                out.threw = true;
            }
        });
        // Asleep in the queue before the next one comes.
        ASSERT_TRUE(wait_until([&] { return out.tid != 0 && thread_sleeps(out.tid); })) << "writer " << i;
    }
    plug_released = true;
    plug_released.notify_all();
    plug.join();
    for (auto& t : writers) t.join();

    auto batch_of = [](int i) { return i / batch_limit; };
    const int batches = (c.writers + batch_limit - 1) / batch_limit;
    const bool commit_broken = c.failing >= 0 && c.how == Fails::breaks_commit;
    std::vector<int> expected{-1};
    for (int i = 0; i < c.writers; ++i) {
        const bool fails = i == c.failing || (commit_broken && batch_of(i) == batch_of(c.failing));
        EXPECT_EQ(outcomes[i].ok, !fails) << "writer " << i;
        EXPECT_EQ(outcomes[i].threw, i == c.failing && c.how == Fails::throws) << "writer " << i;
        if (fails && !outcomes[i].threw) {
            EXPECT_EQ(outcomes[i].code & 0xff, SQLITE_CONSTRAINT) << "writer " << i;
        }
        if (!fails) expected.push_back(i);
    }
    // Nothing of a failed writer is kept, nor of a failed commit's batch,
    // and the rest is in the file in the order it came.
    EXPECT_EQ(written(), expected);
    EXPECT_EQ(catalog->commits() - commits_before, 1u + batches - (commit_broken ? 1 : 0));

    // A failed commit leaves nothing behind for the next write.
    auto later = catalog->write([&](CatalogGuard& g) { return insert(g, 1000); });
    EXPECT_TRUE(later) << later.error().message;
    EXPECT_EQ(written().back(), 1000);
}

INSTANTIATE_TEST_SUITE_P(Engine, EngineGroupCommit,
                         ::testing::Values(Batching{"one_commit", 8, -1, Fails::none},
                                           Batching{"more_than_a_batch", batch_limit + 6, -1, Fails::none},
                                           Batching{"one_returns_an_error", 8, 3, Fails::returns},
                                           Batching{"one_throws", 8, 5, Fails::throws},
                                           Batching{"first_writer_throws", 8, 0, Fails::throws},
                                           Batching{"commit_fails", 8, 2, Fails::breaks_commit},
                                           Batching{"first_batch_commit_fails", batch_limit + 6, 3,
                                                    Fails::breaks_commit},
                                           Batching{"second_batch_commit_fails", batch_limit + 6, batch_limit + 2,
                                                    Fails::breaks_commit}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace gf::store::test
