#pragma once
// The whole router on a loopback port with a real catalog file, plus ways to
// put catalog rows and cache files in place the way a curate run leaves them.
#include "../handlers/curate_server.hpp"
#include "store/catalog.hpp"
#include "store/items.hpp"
#include "store/scores.hpp"

#include <SQLiteCpp/Statement.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace gf::library::test {

namespace json = boost::json;
using handlers::test::CurateServer;
using handlers::test::ServerOptions;

struct ItemSpec {
    std::string id;                                // source item id, "{source}:{…}"
    std::optional<std::string> file;              // cache file name; none: no local copy
    std::string bytes = "cached-bytes";           // written to the cache file
    bool write_file = true;                        // false: recorded but missing on disk
    std::string sha = "";                          // empty: no content hash recorded
    std::optional<std::string> meta = R"({"title":"t"})";
    bool thumbnail = false;
    std::vector<std::string> source_tags = {};
};

class LibraryServer {
public:
    explicit LibraryServer(ServerOptions opts = {}) : server(std::make_unique<CurateServer>(std::move(opts))) {}

    CurateServer& operator*() { return *server; }
    CurateServer* operator->() { return server.get(); }
    store::Catalog& catalog() { return *server->state.catalog; }
    const std::filesystem::path& cache_dir() const { return server->state.cache_dir; }

    void exec(const std::string& sql) {
        auto guard = store::lock_catalog(catalog());
        guard.db().exec(sql);
    }
    std::string scalar(const std::string& sql) {
        auto guard = store::lock_catalog(catalog());
        SQLite::Statement st(guard.db(), sql);
        if (!st.executeStep()) return "";
        auto c = st.getColumn(0);
        return c.isNull() ? "NULL" : c.getString();
    }

    // Registers the item (and its cache file) and gives its catalog item id.
    std::int64_t add(const ItemSpec& spec) {
        store::FetchedItem f;
        f.source = spec.id.substr(0, spec.id.find(':'));
        f.source_item_id = spec.id;
        f.image_url = "https://img.example/" + spec.id;
        f.ext = "jpg";
        f.meta_json = spec.meta;
        f.sha256 = spec.sha;
        f.local_path = spec.file ? (cache_dir() / *spec.file).string() : "";
        f.is_thumbnail = spec.thumbnail;
        for (const auto& t : spec.source_tags) f.tags.push_back(store::TagEntry{t, std::nullopt});
        store::register_item(catalog(), f);
        std::int64_t id = std::stoll(scalar("SELECT item_id FROM items WHERE source_item_id = '" + spec.id + "'"));
        const std::string where = " WHERE item_id = " + std::to_string(id);
        if (!spec.file) exec("UPDATE items SET local_path = NULL" + where);
        if (spec.meta) {
            // Stored exactly, also when it is not JSON.
            auto guard = store::lock_catalog(catalog());
            SQLite::Statement st(guard.db(), "UPDATE items SET meta_json = ?1 WHERE item_id = ?2");
            st.bind(1, *spec.meta);
            st.bind(2, id);
            st.exec();
        } else {
            exec("UPDATE items SET meta_json = NULL" + where);
        }
        if (spec.sha.empty()) exec("UPDATE items SET sha256 = NULL" + where);
        if (spec.file && spec.write_file) gf::test::write_file(cache_dir() / *spec.file, spec.bytes);
        return id;
    }

    // A recorded outcome: score, domain, materials and a decision.
    void decide(const std::string& id, std::optional<float> score, std::optional<std::string> domain,
                std::vector<std::string> materials, bool keep, bool manual = false) {
        store::ItemOutcome o;
        o.source_item_id = id;
        o.model_version = "m";
        o.store_scores = true;
        o.scores.vuzaviz_score = score;
        o.scores.domain = std::move(domain);
        for (auto& m : materials) o.materials.push_back(store::TagEntry{m, 0.5});
        o.keep = keep;
        o.manual = manual;
        o.run_id = "run";
        store::record_outcome(catalog(), o);
    }

    std::unique_ptr<CurateServer> server;
};

// Member names of an object in the order they were written.
inline std::vector<std::string> keys_of(const json::object& o) {
    std::vector<std::string> out;
    for (const auto& kv : o) out.emplace_back(kv.key());
    return out;
}

}  // namespace gf::library::test
