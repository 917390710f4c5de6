#pragma once
// Files of the image cache: content names, atomic writes, recorded paths.
#include "curator/pipeline/stage_times.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace gf::curator {

// 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

// First 16 digits of the hash, a dot and the safe extension.
std::string cache_file_name(std::string_view sha256_hex, std::string_view ext);

// Written as a ".part" sibling, flushed to disk, then renamed over the path
// and the folder synced, so a reader never sees half a file and the name is
// on disk when this returns.
// `times`, when given, gets the write, the file sync and the folder sync.
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                       StageTimes* times = nullptr);

// The same up to the name: written, synced and named, but the folder not
// synced, so the name is not yet durable; sync_cache_folder makes it so.
std::expected<void, std::error_code> write_file_named(const std::filesystem::path& path, std::string_view bytes,
                                                      StageTimes* times = nullptr);

// Returns once a sync of the file's folder that began after the file was
// named has ended: writers into one folder wait for one sync between them,
// holding no pool thread while they wait. Runs the sync on the blocking pool.
boost::asio::awaitable<std::expected<void, std::error_code>> sync_cache_folder(std::filesystem::path file);

// The recorded file: by its name in the cache folder, else the path itself
// (relative ones taken against the app folder).
std::optional<std::filesystem::path> find_cached_file(const std::filesystem::path& cache_dir,
                                                      std::string_view recorded);

}  // namespace gf::curator
