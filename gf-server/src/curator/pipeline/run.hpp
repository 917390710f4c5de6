#pragma once
// One curate run from its tag query to kept and rejected images.
#include "curator/pipeline/job.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace gf::curator {

// The run body; fails only when a planned branch names an unknown source.
// Its tasks are spawned on strands of `ex`.
asio::awaitable<std::expected<void, std::string>> run_curate(RunContext& ctx, asio::any_io_executor ex);

// run_curate, then `finished`, `job_error` on failure and `done`.
asio::awaitable<void> run_job_task(RunContext ctx, asio::any_io_executor ex);

// Spawns run_job_task detached on its own strand of `ex` (the start endpoint's call).
void start_run(asio::any_io_executor ex, RunContext ctx);

// The shutdown's steps: cancel every run that start_run started, then wait
// until each task of theirs has ended (true), or `bound` has passed (false).
// Once the wait gave true no run task is left to use the sources, the worker
// or the catalog.
void cancel_all_runs();
asio::awaitable<bool> wait_for_runs(std::chrono::steady_clock::duration bound);
// Tasks of started runs still alive.
std::size_t live_run_tasks();

// DOWNLOAD_CONCURRENCY (1-64, default 10) and CLASSIFY_CONCURRENCY (1-32,
// default 4), read at every run start.
std::size_t parse_concurrency(std::optional<std::string_view> text, std::size_t max, std::size_t def);
std::size_t download_concurrency();
std::size_t classify_concurrency();

}  // namespace gf::curator
