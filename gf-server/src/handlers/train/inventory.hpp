#pragma once
// The blocking half of GET /train/status: what the labels, the cache, the
// held-out split and the catalog hold right now.
#include "store/catalog_stats.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace gf::labels {
class LabelStore;
}
namespace gf::store {
class Catalog;
}

namespace gf::handlers::training {

struct TrainInventory {
    std::uint64_t petrified = 0;
    std::uint64_t partial = 0;
    std::uint64_t normal = 0;
    std::uint64_t total = 0;
    std::uint64_t cleared = 0;    // named in the label file, no label now
    std::uint64_t mentioned = 0;  // distinct files ever named
    std::uint64_t missing = 0;    // labelled, but no regular file in the cache
    std::optional<boost::json::value> eval_split;  // {"meta", "n_test"}
    std::optional<store::CatalogStats> catalog;
};

// Blocking. A label store that fails gives the default inventory.
TrainInventory collect_train_status(labels::LabelStore& labels, const std::filesystem::path& cache_dir,
                                    store::Catalog* catalog, const std::filesystem::path& home);

// {"meta": …, "n_test": …} from the app folder's eval_split.json; none when
// it cannot be read as UTF-8 JSON.
std::optional<boost::json::value> eval_split_summary(const std::filesystem::path& file);

}  // namespace gf::handlers::training
