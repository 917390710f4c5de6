#pragma once
// The full-resolution copies kept in the cache's "full" folder, and the one
// fetch-and-keep step that GET /full and the dataset export share: look for
// a kept copy, else fetch once and keep a full-size result, else fall back to
// the cached image. Whoever asks first pays for the fetch; everyone after
// reads the file.
#include "gf/client/records.hpp"
#include "store/items.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace gf::client {
class Source;
}

namespace gf::handlers {

struct FullCopyPaths {
    std::filesystem::path cache_dir;                  // both copies lie inside it
    std::string ext;                                  // of the cached file's name; "jpg" when it has none
    std::optional<std::filesystem::path> cache_copy;  // none when the stored name is not a safe one
    std::string stem;                                 // "sha-{sha256}" or "id-{item_id}"
    std::filesystem::path full_dir;
    // full_dir / "{stem}.{ext}"; none when the item has neither a hash nor an id.
    std::optional<std::filesystem::path> full_copy;
};

// Named from the cached file's stored path and the item's content hash,
// else its catalog id.
FullCopyPaths full_copy_paths(const std::filesystem::path& cache_dir, const std::optional<std::string>& local_path,
                              const std::optional<std::string>& sha256, std::optional<std::int64_t> item_id);
FullCopyPaths full_copy_paths(const std::filesystem::path& cache_dir, const store::ItemRow& row);

// The whole file, or nothing (no path, missing, unreadable, failed task).
// A regular file inside `cache_dir`, reached without a link; none otherwise.
boost::asio::awaitable<std::optional<std::string>> read_full_file(std::filesystem::path cache_dir,
                                                                  std::optional<std::filesystem::path> path);

enum class FullOrigin {
    kept,              // the copy in the full folder
    cached_full,       // the cached copy, which is itself full size
    fetched,           // fetched now; kept when it could be stored
    source_thumbnail,  // the source had only a thumbnail; not kept
    cached_fallback,   // the cached copy, after no fetch or a failed one
    none,              // nothing could be had
};

struct FullImage {
    FullOrigin origin = FullOrigin::none;
    bool fetch_tried = false;
    std::string bytes;

    bool is_full_size() const {
        return origin == FullOrigin::kept || origin == FullOrigin::cached_full || origin == FullOrigin::fetched;
    }
};

struct FullLookup {
    FullCopyPaths paths;
    bool cached_is_full = false;             // the cached copy answers before any fetch
    std::optional<client::SourceItem> item;  // what the source is asked for; none: no fetch is possible
    bool fallback = true;                    // read the cached copy when nothing better was had
};

// Storing failures are silent: the next request simply fetches again.
boost::asio::awaitable<FullImage> fetch_and_keep(std::shared_ptr<client::Source> sources, FullLookup lookup);

}  // namespace gf::handlers
