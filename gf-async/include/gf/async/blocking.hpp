#pragma once
// Blocking work (SQLite, file writes, folder scans, copies) never runs on the
// event-loop threads: it goes to one process-wide thread pool.
#include <boost/asio.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <type_traits>

namespace gf::async {

namespace asio = boost::asio;

// A task that threw instead of returning: the "failed pool task" of callers,
// who put their own prefix ("stats task failed: ...") before `message`.
struct TaskError {
    std::string message;
};

// The process-wide blocking pool (created on first use; `threads` only counts
// at that first call, 0 meaning the default size).
asio::thread_pool& blocking_pool(std::size_t threads = 0);

// Tasks given to any pool through run_blocking(_on) whose caller has not been
// handed the result yet: counted from the hand-over until the completion has
// been posted. While it is above zero the loops the completions go to must
// not be destroyed.
std::size_t blocking_tasks_in_flight();

// Runs `fn` on the blocking pool and resumes the caller on its own executor.
// An exception thrown by `fn` becomes the TaskError. Cancelling the awaiting
// coroutine does not stop `fn` once it started; its result is dropped and the
// caller resumes (with operation_aborted) only when `fn` has returned, so `fn`
// may refer to the caller's locals. A cancelled `fn` that has not started
// never runs.
template <typename F>
asio::awaitable<std::expected<std::invoke_result_t<F>, TaskError>> run_blocking(F fn);
// The same on another pool.
template <typename F>
asio::awaitable<std::expected<std::invoke_result_t<F>, TaskError>> run_blocking_on(asio::thread_pool& pool, F fn);

}  // namespace gf::async

#include "gf/async/detail/blocking_impl.hpp"
