/*
 * Finds the best available bytes for one image and keeps a fetched full-size copy for later calls.
 * The path functions derive the file locations, and fetch_and_keep tries them in order: the kept
 * copy, the cached copy if it is already full size, the source, and last the cached copy as a
 * fallback. File access runs on the blocking pool and is awaited before the next step.
 * `fetch_tried` tells the caller whether the lookup got as far as the source.
 */
#include "handlers/library/full_copy.hpp"

#include "core/cache_write.hpp"
#include "gf/async/blocking.hpp"
#include "gf/client/source.hpp"
#include "handlers/library/links.hpp"
#include "http/cache_path.hpp"


namespace gf::handlers {

namespace fs = std::filesystem;

// With local path "x/ab.png" and hash "12ff", the cached copy is ab.png in the cache folder, `ext`
// is "png" and the full copy is full/sha-12ff.png.
FullCopyPaths full_copy_paths(const fs::path& cache_dir, const std::optional<std::string>& local_path,
                              const std::optional<std::string>& sha256, std::optional<std::int64_t> item_id) {
    FullCopyPaths p;
    p.cache_dir = cache_dir;
    auto name = cached_file_name(local_path);
    p.ext = "jpg";
    if (name) {
        auto dot = name->rfind('.');
        // A leading dot does not start an extension, so ".png" keeps "jpg"; "a.tar.gz" gives "gz".
        if (dot != std::string::npos && dot != 0) p.ext = name->substr(dot + 1);
        p.cache_copy = cache_dir / *name;
    }
    // The hash wins over the id, so rows with the same hash and extension share one full copy.
    if (sha256 && !sha256->empty()) p.stem = "sha-" + *sha256;
    else if (item_id) p.stem = "id-" + std::to_string(*item_id);
    p.full_dir = cache_dir / "full";
    if (!p.stem.empty()) p.full_copy = p.full_dir / (p.stem + "." + p.ext);
    return p;
}

FullCopyPaths full_copy_paths(const fs::path& cache_dir, const store::ItemRow& row) {
    return full_copy_paths(cache_dir, row.local_path, row.sha256, row.item_id);
}

// The parameters are taken by value so that they live in the coroutine's frame and stay valid
// across the wait.
boost::asio::awaitable<std::optional<std::string>> read_full_file(fs::path cache_dir, std::optional<fs::path> path) {
    if (!path) co_return std::nullopt;
    auto task = async::run_blocking([root = std::move(cache_dir), p = std::move(*path)]() -> std::optional<std::string> {
        auto file = http::open_cache_file(root, p);
        if (!file) return std::nullopt;
        auto bytes = core::read_all(*file);
        if (!bytes) return std::nullopt;
        return std::move(*bytes);
    });
    auto done = co_await std::move(task);
    // A failed task looks the same as a missing file, which lets the caller go on to its next
    // choice.
    if (!done) co_return std::nullopt;
    co_return std::move(*done);
}

namespace {

boost::asio::awaitable<FullImage> cached_or_nothing(const FullLookup& lookup, bool fetch_tried) {
    FullImage out;
    out.fetch_tried = fetch_tried;
    if (!lookup.fallback) co_return out;
    auto read = read_full_file(lookup.paths.cache_dir, lookup.paths.cache_copy);
    auto bytes = co_await std::move(read);
    if (bytes) {
        out.origin = FullOrigin::cached_fallback;
        out.bytes = std::move(*bytes);
    }
    co_return out;
}

// Only complete files ever get the final name (a ".part" sibling is renamed
// over it), so no reader sees half a copy.
boost::asio::awaitable<void> keep_full_copy(const fs::path& target, const std::string& bytes) {
    // The references hold only because the task is awaited here while the caller keeps both
    // objects alive.
    auto task = async::run_blocking([&target, &bytes] { return core::write_cache_file(target, bytes); });
    auto done = co_await std::move(task);
    (void)done;
}

}  // namespace

boost::asio::awaitable<FullImage> fetch_and_keep(std::shared_ptr<client::Source> sources, FullLookup lookup) {
    auto read_kept = read_full_file(lookup.paths.cache_dir, lookup.paths.full_copy);
    if (auto kept = co_await std::move(read_kept)) co_return FullImage{FullOrigin::kept, false, std::move(*kept)};

    if (lookup.cached_is_full) {
        auto read_cached = read_full_file(lookup.paths.cache_dir, lookup.paths.cache_copy);
        if (auto cached = co_await std::move(read_cached))
            co_return FullImage{FullOrigin::cached_full, false, std::move(*cached)};
    }

    if (!lookup.item) {
        auto fallback = cached_or_nothing(lookup, false);
        co_return co_await std::move(fallback);
    }
    // Having no source counts as a tried fetch, unlike having no item above.
    if (!sources) {
        auto fallback = cached_or_nothing(lookup, true);
        co_return co_await std::move(fallback);
    }

    auto fetch = sources->fetch_image(*lookup.item, true);
    auto fetched = co_await std::move(fetch);
    // An empty body counts as a failure, so an empty file is never kept.
    if (!fetched || fetched->bytes.empty()) {
        auto fallback = cached_or_nothing(lookup, true);
        co_return co_await std::move(fallback);
    }
    // Returning before the keep step matters: a stored thumbnail would be served later as a
    // full-size copy.
    if (fetched->is_thumbnail) co_return FullImage{FullOrigin::source_thumbnail, true, std::move(fetched->bytes)};

    if (lookup.paths.full_copy) {
        // The bytes are stored before they are moved into the result, since the write reads them
        // by reference.
        auto keep = keep_full_copy(*lookup.paths.full_copy, fetched->bytes);
        co_await std::move(keep);
    }
    co_return FullImage{FullOrigin::fetched, true, std::move(fetched->bytes)};
}

}  // namespace gf::handlers
