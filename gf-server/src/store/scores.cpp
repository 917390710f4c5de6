/*
 * Looks up stored scores and decisions, and records the outcome of a classified item. The score
 * lookup goes from the source item id to the item's sha256 and from there to a scores row with the
 * same content, while a decision is joined directly by source item id. Recording has three layers:
 * record_outcome opens the catalog write, record_outcome_steps finds the row id, and
 * record_known_outcome writes scores, tags and decision as steps that fail separately.
 */
#include "store/scores.hpp"

#include "store/dropped_write.hpp"
#include "store/catalog.hpp"
#include "store/sql_values.hpp"
#include "store/write_statements.hpp"

namespace gf::store {

namespace {

// The record's columns in the order the cache read selects them and the
// upsert binds them; both statements list them in this order.
template <class Columns, class Visit>
void each_column(Columns& c, Visit visit) {
    // Position is the only link to the SQL: vuzaviz_score is column 1 of the cache read and
    // parameter 4 of the upsert, materials_json is column 14 and parameter 17. A field added or
    // moved here has to move in both statements too.
    visit(c.vuzaviz_score);
    visit(c.probe);
    visit(c.clip);
    visit(c.heuristic);
    visit(c.region_score);
    visit(c.region_coverage);
    visit(c.region_json);
    visit(c.domain);
    visit(c.domain_conf);
    visit(c.components_json);
    visit(c.aesthetic);
    visit(c.stone_material_conf);
    visit(c.class_json);
    visit(c.materials_json);
}

// The field's type picks the overload, which lets one visitor read numbers and text alike.
void read_column(SQLite::Statement& st, int col, std::optional<double>& v) { v = sql::opt_real(st, col); }
void read_column(SQLite::Statement& st, int col, std::optional<std::string>& v) { v = sql::opt_text(st, col); }

ScoreColumns read_score_columns(SQLite::Statement& st, int first_col) {
    ScoreColumns c;
    int col = first_col;
    each_column(c, [&](auto& v) { read_column(st, col++, v); });
    return c;
}

void bind_score_columns(SQLite::Statement& st, int first_index, const ScoreColumns& c) {
    int index = first_index;
    each_column(c, [&](const auto& v) { sql::bind(st, index++, v); });
}

}  // namespace

std::optional<CachedScores> cached_scores(Catalog& catalog, std::string_view source_item_id,
                                          std::string_view model_version) {
    auto guard = read_catalog(catalog);
    auto item = item_by_source_id(guard.connection(), source_item_id);
    // A failed lookup, an unknown item and an item without a content hash all end as a miss, since
    // there is no hash to search by.
    if (!item || !*item || !(*item)->sha256) return std::nullopt;
    try {
        auto cached = guard.cached(
                             "SELECT i.phash, s.vuzaviz_score, s.probe, s.clip, s.heuristic,\n"
                             "s.region_score, s.region_coverage, s.region_json, s.domain, s.domain_conf,\n"
                             "s.components_json, s.aesthetic, s.stone_material_conf, s.class_json,\n"
                             "s.materials_json\n"
                             "FROM scores s JOIN items i ON i.item_id = s.item_id\n"
                             "WHERE i.sha256 = ?1 AND s.model_version = ?2\n"
                             "LIMIT 1");
        auto& st = *cached;
        // The hash is matched rather than the item id, so another item with the same image can
        // supply the row. The phash then comes from that other item as well.
        st.bind(1, *(*item)->sha256);
        st.bind(2, std::string(model_version));
        if (!st.executeStep()) return std::nullopt;
        CachedScores c;
        c.phash = sql::opt_text(st, 0);
        c.scores = read_score_columns(st, 1);
        return c;
    } catch (const SQLite::Exception&) {
        return std::nullopt;
    }
}

CatalogResult<std::optional<PriorDecision>> prior_decision(Catalog& catalog, std::string_view source_item_id) {
    auto guard = read_catalog(catalog);
    try {
        auto cached = guard.cached(
            "SELECT d.keep, d.manual FROM decisions d\n"
            "JOIN items i ON i.item_id = d.item_id\n"
            "WHERE i.source_item_id = ?1");
        auto& st = *cached;
        st.bind(1, std::string(source_item_id));
        // An unknown item and an item without a decision look the same to the caller: success
        // holding an empty optional.
        if (!st.executeStep()) return std::optional<PriorDecision>{};
        PriorDecision d;
        // A NULL or non-integer flag makes sql::integer throw, so it comes back as an error and
        // not as false.
        d.keep = sql::integer(st, 0) != 0;
        d.manual = sql::integer(st, 1) != 0;
        return std::optional<PriorDecision>(d);
    } catch (const SQLite::Exception& e) {
        return std::unexpected(sql::to_error(e));
    }
}

CatalogResult<bool> record_outcome(Catalog& catalog, const ItemOutcome& o, std::function<bool()> cancelled) {
    // The callback can return only success or an error, so the answer leaves it through this
    // variable, which is read once the write has succeeded.
    bool known = false;
    // One transaction per outcome (shared with concurrent writers, see
    // register_item): each step still fails on its own and the later ones go
    // on; the first failure is the result.
    auto written = catalog.write([&](CatalogGuard& guard) -> CatalogResult<void> {
        auto steps = record_outcome_steps(guard, o);
        if (!steps) return std::unexpected(std::move(steps.error()));
        known = *steps;
        return {};
    }, std::move(cancelled));
    if (!written) return std::unexpected(written.error());
    return known;
}

CatalogResult<bool> record_outcome_steps(CatalogGuard& guard, const ItemOutcome& o) {
    auto item = item_by_source_id(guard.connection(), o.source_item_id);
    if (!item) {
        warn_dropped("item lookup", o.source_item_id, item.error().message);
        return std::unexpected(item.error());
    }
    if (!*item) return false;
    if (auto r = record_known_outcome(guard, (*item)->item_id, o); !r) return std::unexpected(std::move(r.error()));
    return true;
}

CatalogResult<void> record_known_outcome(CatalogGuard& guard, std::int64_t item_id, const ItemOutcome& o) {
    CatalogResult<void> result;
    // Logs each failure but keeps only the first: if scores and decision both fail, there are two
    // warnings and the scores error is returned.
    auto note = [&](std::string_view step, const CatalogError& e) {
        warn_dropped(step, o.source_item_id, e.message);
        if (result) result = std::unexpected(e);
    };
    // Both statements share one try, so a failed upsert also skips the phash update.
    if (o.store_scores) {
        try {
            std::int64_t now = sql::unix_now();
            auto up = guard.cached(statements::scores_upsert);
            up->bind(1, item_id);
            up->bind(2, o.model_version);
            up->bind(3, now);
            bind_score_columns(*up, 4, o.scores);
            up->exec();
            // Without this test an outcome that has no phash would have nothing to bind; the
            // stored phash is kept instead.
            if (o.phash) {
                auto ph = guard.cached(statements::phash_update);
                ph->bind(1, item_id);
                ph->bind(2, *o.phash);
                ph->exec();
            }
        } catch (const SQLite::Exception& e) {
            note("scores", sql::to_error(e));
        }
    }
    if (!o.materials.empty())
        if (auto r = replace_tags(guard, item_id, "material", o.materials); !r) note("material tags", r.error());
    // The domain becomes a one-entry tag list without a score; its confidence is not passed along.
    if (o.scores.domain)
        if (auto r = replace_tags(guard, item_id, "domain", {TagEntry{*o.scores.domain, std::nullopt}}); !r)
            note("domain tag", r.error());
    // The WHERE clause of decision_upsert can leave the row as it is: a rule decision does not
    // replace a manual one with the same run_id, and that still counts as success here.
    try {
        std::int64_t now = sql::unix_now();
        auto st = guard.cached(statements::decision_upsert);
        st->bind(1, item_id);
        sql::bind_flag(*st, 2, o.keep);
        sql::bind_flag(*st, 3, o.manual);
        st->bind(4, o.reasons);
        st->bind(5, o.run_id);
        st->bind(6, now);
        st->exec();
    } catch (const SQLite::Exception& e) {
        note("decision", sql::to_error(e));
    }
    return result;
}

}  // namespace gf::store
