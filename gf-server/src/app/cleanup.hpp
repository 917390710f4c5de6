#pragma once
// The shutdown cleanup: steps run one after the other under one time bound;
// and the start-up sweep of what an earlier process left half-written.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace gf::store {
class Catalog;
}

namespace gf::app {

namespace asio = boost::asio;

using CleanupStep = std::function<asio::awaitable<void>()>;

inline constexpr std::chrono::seconds cleanup_bound{10};

// Runs the steps in order on a task of its own; when `bound` passes first the
// task is left behind wherever it stands, "cleanup timed out; exiting anyway"
// is logged and false returned.
asio::awaitable<bool> run_cleanup(std::vector<CleanupStep> steps,
                                  std::chrono::steady_clock::duration bound = cleanup_bound);

// The cleanup's steps around the curate runs: the first cancels every run
// and has the catalog's writes give up waiting for locks; the last waits
// (within the cleanup's bound) until the runs' tasks have all ended.
asio::awaitable<void> begin_stopping_runs(std::shared_ptr<store::Catalog> catalog);
asio::awaitable<void> wait_for_runs();

// Removes the ".part" files directly in the cache folder and in its "full"
// folder that were last written before `start` (downloads an earlier process
// never finished) and logs one INFO line per folder with their count when
// there were any. Returns the count.
std::size_t remove_partial_downloads(const std::filesystem::path& cache_dir, std::filesystem::file_time_type start);

// Removes the temporary files a settings save writes beside its file
// (".{name}.{pid}.{n}.tmp") that an earlier process left, likewise.
std::size_t remove_partial_settings(const std::filesystem::path& home, std::filesystem::file_time_type start);

// Removes the hidden folders an export builds a dataset in (".{name}.{hex}.part")
// and moves a replaced one to (".{name}.{hex}.old", only once "{name}" is
// there again) that were last changed before `start`: an earlier process was
// stopped in the middle of an export.
// Logs one INFO line with their count when there were any.
std::size_t remove_partial_exports(const std::filesystem::path& datasets_dir, std::filesystem::file_time_type start);

}  // namespace gf::app
