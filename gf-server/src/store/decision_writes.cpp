/*
 * Changes decision rows in two ways: by hand, which marks them manual, and by a run, which
 * replaces the reasons of its own rows that are not manual. Each list goes through one shared
 * catalog write, so an SQLite error on one row keeps none of that list. The row count is handed
 * out only once the commit has succeeded. The coroutines in pool run the same functions as
 * blocking tasks and pass their results on unchanged.
 */
#include "store/decision_writes.hpp"

#include "store/catalog.hpp"
#include "store/sql_values.hpp"
#include "store/write_statements.hpp"

namespace gf::store {

CatalogResult<std::size_t> record_manual_decisions(Catalog& catalog, const std::string& run_id,
                                                   const std::vector<ManualDecision>& decisions,
                                                   WriteCancel cancelled) {
    std::size_t written = 0;
    // Capturing locals by reference works because write returns only after the commit holding this
    // work is done or has failed.
    auto done = catalog.write([&](CatalogGuard& guard) -> CatalogResult<void> {
        // Set here as well as at the declaration, so the count covers one pass over the list even
        // if the work is run again.
        written = 0;
        try {
            const std::int64_t now = sql::unix_now();
            for (const auto& d : decisions) {
                auto find = guard.cached("SELECT item_id FROM items WHERE source_item_id = ?1");
                find->bind(1, d.source_item_id);
                // An unknown id is neither an error nor counted: three decisions with one unknown
                // id return 2.
                if (!find->executeStep()) continue;
                const std::int64_t item_id = find->getColumn(0).getInt64();
                auto st = guard.cached(statements::decision_upsert);
                st->bind(1, item_id);
                sql::bind_flag(*st, 2, d.keep);
                sql::bind_flag(*st, 3, true);
                st->bind(4, d.keep ? std::string() : std::string("manual"));
                st->bind(5, run_id);
                st->bind(6, now);
                st->exec();
                ++written;
            }
        } catch (const SQLite::Exception& e) {
            // Returning the error, not just stopping, is what makes the shared write drop the rows
            // already written in this savepoint.
            return std::unexpected(sql::to_error(e));
        }
        return {};
    }, std::move(cancelled));
    if (!done) return std::unexpected(done.error());
    return written;
}

CatalogResult<std::size_t> update_decision_reasons(Catalog& catalog, const std::string& run_id,
                                                   const std::vector<DecisionReasons>& rows) {
    std::size_t written = 0;
    auto done = catalog.write([&](CatalogGuard& guard) -> CatalogResult<void> {
        written = 0;
        try {
            for (const auto& r : rows) {
                // An unknown id makes the subquery NULL, which equals no item_id, so the update
                // changes nothing. The run_id and manual tests leave rows of other runs and
                // decisions made by hand as they are.
                auto st = guard.cached(
                    "UPDATE decisions SET reasons = ?2\n"
                    "WHERE item_id = (SELECT item_id FROM items WHERE source_item_id = ?1)\n"
                    "AND run_id = ?3 AND manual = 0");
                st->bind(1, r.source_item_id);
                st->bind(2, r.reasons);
                st->bind(3, run_id);
                // Adds the rows actually changed, so entries that matched nothing add 0.
                written += static_cast<std::size_t>(st->exec());
            }
        } catch (const SQLite::Exception& e) {
            return std::unexpected(sql::to_error(e));
        }
        return {};
    });
    if (!done) return std::unexpected(done.error());
    return written;
}

namespace pool {

boost::asio::awaitable<std::expected<CatalogResult<std::size_t>, async::TaskError>> record_manual_decisions(
    std::shared_ptr<Catalog> catalog, std::string run_id, std::vector<ManualDecision> decisions,
    WriteCancel cancelled) {
    // The task owns its inputs and shares ownership of the catalog, so nothing it uses depends on
    // the caller's variables. It is mutable so that cancelled can be moved out of the capture.
    auto task = async::run_blocking([catalog, run_id = std::move(run_id), decisions = std::move(decisions),
                                     cancelled = std::move(cancelled)]() mutable {
        return store::record_manual_decisions(*catalog, run_id, decisions, std::move(cancelled));
    });
    auto result = co_await std::move(task);
    co_return result;
}

boost::asio::awaitable<std::expected<CatalogResult<std::size_t>, async::TaskError>> update_decision_reasons(
    std::shared_ptr<Catalog> catalog, std::string run_id, std::vector<DecisionReasons> rows) {
    auto task = async::run_blocking([catalog, run_id = std::move(run_id), rows = std::move(rows)] {
        return store::update_decision_reasons(*catalog, run_id, rows);
    });
    auto result = co_await std::move(task);
    co_return result;
}

}  // namespace pool

}  // namespace gf::store
