#pragma once
// What the triage page can label: the dataset folders an export wrote under
// the datasets folder, newest first, then the whole image cache.
#include <boost/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace gf::handlers {

inline constexpr std::string_view cache_dataset = "::cache";

struct DatasetEntry {
    std::string name;
    std::uint64_t count = 0;
    bool is_cache = false;  // the pseudo dataset: also "title" and "virtual"
};

boost::json::object dataset_entry_json(const DatasetEntry& entry);

// The images of one dataset folder: the manifest's `count` when it is a
// usable whole number, else the non-blank lines of metadata.jsonl (0 when
// that cannot be read). Blocking.
std::uint64_t dataset_image_count(const std::filesystem::path& folder);

// Blocking; never fails (an unreadable datasets folder lists the cache alone).
std::vector<DatasetEntry> collect_datasets(const std::filesystem::path& datasets_dir,
                                           const std::filesystem::path& cache_dir);

}  // namespace gf::handlers
