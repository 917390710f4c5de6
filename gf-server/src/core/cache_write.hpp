#pragma once
// How a file of the image cache is written, by the curate runs and by the
// library's full copies alike.
#include "gf/base/atomic_file.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

namespace gf::core {

// Written as a ".part" sibling, flushed to disk, then renamed over the path
// and the folder synced, so a reader never sees half a file and the name is
// on disk when this returns. A name another writer took meanwhile counts as
// written: a cache file's name is its content's. `done`, when set, hears each
// step as it ends.
// With `folder_sync` none the name is not yet durable on return: the caller
// syncs the folder before anything names the file.
std::expected<void, std::error_code> write_cache_file(const std::filesystem::path& path, std::string_view bytes,
                                                      std::function<void(base::AtomicStep)> done = {},
                                                      base::FolderSync folder_sync = base::FolderSync::required);

}  // namespace gf::core
