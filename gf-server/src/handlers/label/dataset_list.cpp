/*
 * Lists the dataset folders and the image cache with their image counts. collect_datasets walks
 * the folder, keeps the entries that hold a metadata file and have an acceptable name, counts
 * their images and sorts them by time; dataset_entry_json then shapes one entry for the reply.
 * File system errors skip an entry, lower a count to 0 or end the walk early, and are not
 * reported.
 */
#include "handlers/label/dataset_list.hpp"

#include "core/safe_name.hpp"
#include "gf/base/utf8.hpp"
#include "gf/base/white_space.hpp"
#include "handlers/label/image_files.hpp"
#include "handlers/label/text_file.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

namespace gf::handlers {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr const char* metadata_name = "metadata.jsonl";

// None means no usable count, which dataset_image_count must tell apart from a real 0: only none
// makes it fall back to counting lines.
std::optional<std::uint64_t> manifest_count(const fs::path& folder) {
    auto text = read_utf8_file(folder / "manifest.json", max_manifest_bytes);
    if (!text) return std::nullopt;
    boost::system::error_code ec;
    json::value v = json::parse(skip_byte_order_marks(*text), ec);
    if (ec || !v.is_object()) return std::nullopt;
    const json::value* count = v.get_object().if_contains("count");
    if (!count) return std::nullopt;
    // Boost.JSON parses 12 as int64 and uses uint64 only for numbers too large for that, so both
    // kinds are accepted; -1 and 12.0 are refused.
    if (count->is_uint64()) return count->get_uint64();
    if (count->is_int64() && count->get_int64() >= 0) return static_cast<std::uint64_t>(count->get_int64());
    return std::nullopt;
}

std::uint64_t metadata_line_count(const fs::path& folder) {
    auto text = read_utf8_file(folder / metadata_name, max_metadata_bytes);
    if (!text) return 0;
    std::uint64_t n = 0;
    for (std::string_view line : split_lines(*text))
        if (!base::is_blank(line)) ++n;
    return n;
}

// Unreadable times sort as 1970-01-01, after every real one.
std::chrono::system_clock::time_point modified_time(const fs::path& file) {
    std::error_code ec;
    auto t = fs::last_write_time(file, ec);
    if (ec) return std::chrono::system_clock::time_point{};
    // The file clock may count from another epoch, so its times are converted to compare with the
    // fallback above.
    return std::chrono::file_clock::to_sys(t);
}

}  // namespace

json::object dataset_entry_json(const DatasetEntry& entry) {
    json::object o;
    o["count"] = entry.count;
    o["name"] = entry.name;
    if (entry.is_cache) {
        o["title"] = "All cached images";
        o["virtual"] = true;
    }
    return o;
}

std::uint64_t dataset_image_count(const fs::path& folder) {
    if (auto n = manifest_count(folder)) return *n;
    return metadata_line_count(folder);
}

std::vector<DatasetEntry> collect_datasets(const fs::path& datasets_dir, const fs::path& cache_dir) {
    struct Found {
        DatasetEntry entry;
        std::chrono::system_clock::time_point modified;
    };
    std::vector<Found> found;
    std::error_code ec;
    fs::directory_iterator it(datasets_dir, ec);
    if (!ec) {
        // An error while advancing ends the walk but keeps the folders found so far.
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const fs::path& p = it->path();
            // Kept apart from the walk's own code: an entry whose type cannot be read is only
            // skipped.
            std::error_code kind_ec;
            if (!fs::is_directory(p, kind_ec) || !fs::is_regular_file(p / metadata_name, kind_ec)) continue;
            std::string name = base::lossy_utf8(p.filename().native());
            // dataset_folder puts names through the same check, so a name it would refuse is not
            // offered.
            if (!core::safe_name(name)) continue;
            // The time is that of the metadata file, not of the folder.
            found.push_back({DatasetEntry{name, dataset_image_count(p), false}, modified_time(p / metadata_name)});
        }
    }
    // Folders with equal times stay in the order the walk met them.
    std::stable_sort(found.begin(), found.end(),
                     [](const Found& a, const Found& b) { return a.modified > b.modified; });
    std::vector<DatasetEntry> out;
    out.reserve(found.size() + 1);
    for (auto& f : found) out.push_back(std::move(f.entry));
    // Added after the sort, so the cache stays last whatever the times are.
    out.push_back(DatasetEntry{std::string(cache_dataset), count_image_files(cache_dir), true});
    return out;
}

}  // namespace gf::handlers
