/*
 * Gathers the label counts, the test split summary and the catalog numbers for the status reply.
 * The collector takes a snapshot and a mentioned count from the label store, walks the snapshot
 * once, checking each file against the cache folder, then adds the split and the catalog. Only a
 * failing label store empties the whole result; a failing split or catalog leaves just its own
 * field unset.
 */
#include "handlers/train/inventory.hpp"

#include "core/regular_file.hpp"
#include "gf/base/utf8.hpp"
#include "labels/label_store.hpp"

#include <boost/json.hpp>


namespace gf::handlers::training {

namespace json = boost::json;

namespace {

// The error_code overload makes an unreadable path count as absent instead of throwing out of the
// walk.
bool in_cache(const std::filesystem::path& cache_dir, const std::string& file) {
    std::error_code ec;
    return std::filesystem::is_regular_file(cache_dir / file, ec);  // follows links
}

}  // namespace

std::optional<json::value> eval_split_summary(const std::filesystem::path& file) {
    // Written by a training step, read on every status request: a FIFO or
    // a huge file under the name must not hold the request.
    auto text = core::read_regular_file(file, std::uint64_t{64} << 20, core::Links::follow);
    if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
    boost::system::error_code ec;
    json::value parsed = json::parse(*text, ec);
    if (ec) return std::nullopt;
    json::object out;
    // Both keys stay null when the JSON is no object, or lacks "meta" or an array under "test".
    out["meta"] = nullptr;
    out["n_test"] = nullptr;
    if (auto* obj = parsed.if_object()) {
        if (auto* test = obj->if_contains("test"); test && test->is_array())
            out["n_test"] = static_cast<std::uint64_t>(test->get_array().size());
        if (auto* meta = obj->if_contains("meta")) out["meta"] = *meta;
    }
    return json::value(std::move(out));
}

TrainInventory collect_train_status(labels::LabelStore& labels, const std::filesystem::path& cache_dir,
                                    store::Catalog* catalog, const std::filesystem::path& home) {
    TrainInventory inv;
    auto snapshot = labels::labels_snapshot(labels);
    auto mentioned = labels::mentioned_count(labels);
    if (!snapshot || !mentioned) return TrainInventory{};
    inv.mentioned = *mentioned;
    std::uint64_t entries = 0;
    (*snapshot)->for_each([&](const std::string& file, const std::string& label) {
        // Counts labels outside the three names below too, so entries can exceed total.
        ++entries;
        if (label == "petrified") ++inv.petrified;
        else if (label == "partial") ++inv.partial;
        else if (label == "normal") ++inv.normal;
        if (!in_cache(cache_dir, file)) ++inv.missing;
    });
    inv.total = inv.petrified + inv.partial + inv.normal;
    // With 10 files mentioned and 7 entries, cleared is 3. The two numbers come from separate
    // reads of the store and are unsigned, so without the guard 7 - 8 would wrap to a huge count.
    inv.cleared = inv.mentioned > entries ? inv.mentioned - entries : 0;
    inv.eval_split = eval_split_summary(home / "eval_split.json");
    if (catalog) {
        auto stats = store::catalog_stats(*catalog);
        if (stats) inv.catalog = *stats;
    }
    return inv;
}

}  // namespace gf::handlers::training
