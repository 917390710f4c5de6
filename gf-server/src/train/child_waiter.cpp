#include "train/child_waiter.hpp"

#include "core/awake_clock.hpp"
#include "gf/async/blocking.hpp"
#include "gf/async/race.hpp"
#include "train/stop.hpp"
#include "train/summary_file.hpp"
#include "train/train_kind.hpp"

namespace gf::train {

namespace {

// The exit code as the status shows it. A step we stopped reads 1, as a
// terminated process does on the platforms the page was written for.
std::optional<std::int32_t> exit_code_of(const std::expected<core::ExitStatus, std::error_code>& exit, bool stopped) {
    if (!exit) return std::nullopt;
    if (exit->signal != 0 && stopped) return 1;
    return static_cast<std::int32_t>(exit->code);
}

// Waits for the child in the slot, then empties the slot. The wait runs
// without the slot lock, so stop and status are never held up; only this
// task ever empties the slot, which keeps the child alive meanwhile.
asio::awaitable<std::expected<core::ExitStatus, std::error_code>> wait_for_exit(TrainState& state) {
    std::optional<asio::awaitable<std::expected<core::ExitStatus, std::error_code>>> wait;
    {
        auto op = state.child.lock();
        auto slot = co_await std::move(op);
        if (!*slot) co_return std::unexpected(std::make_error_code(std::errc::no_child_process));
        wait.emplace((*slot)->wait());
    }
    auto exit = co_await std::move(*wait);
    // The step is over only when the helpers it started are gone too: until
    // then it still counts as running (Stop reaches it), and none of them
    // writes into the next step's log or outlives the server.
    auto end = async::run_blocking([&state] { end_step_processes(state, state.config().helper_grace); });
    (void)co_await std::move(end);
    {
        auto op = state.child.lock();
        auto slot = co_await std::move(op);
        // Dropping a child whose wait failed kills it.
        slot->reset();
    }
    co_return exit;
}

}  // namespace

asio::awaitable<void> train_child_waiter(std::shared_ptr<TrainState> state,
                                         std::vector<std::shared_ptr<async::LatchedNotifier>> readers) {
    auto wait = wait_for_exit(*state);
    auto exit = co_await std::move(wait);

    // A reader still busy after its limit (a grandchild holding the pipe)
    // goes on alone; its lines arrive after `done`.
    for (auto& reader : readers) {
        auto drained = core::with_awake_timeout(reader->wait(), reader_drain_limit);
        co_await std::move(drained);
    }

    bool stopped = state->stop_requested.exchange(false);
    // A step that is given no result file has no results of its own; the file
    // an earlier step left is that step's, not this one's.
    bool has_results = false;
    {
        auto op = state->status.read();
        auto status = co_await std::move(op);
        if (status->kind)
            if (auto kind = find_train_kind(*status->kind)) has_results = writes_summary(*kind);
    }
    std::optional<boost::json::value> summary;
    if (!stopped && has_results) {
        auto path = state->summary_path();
        auto read = async::run_blocking([path] { return read_train_summary(path); });
        auto got = co_await std::move(read);
        if (got) summary = std::move(*got);
    }
    std::optional<std::int32_t> code = exit_code_of(exit, stopped);
    bool ok = !stopped && code == 0;
    {
        auto op = state->status.write();
        auto status = co_await std::move(op);
        status->running = false;
        status->finished = unix_now();
        status->ok = ok;
        status->stopped = stopped;
        status->exit_code = code;
        if (summary) status->summary = std::move(*summary);
    }
    state->events.send(TrainDone{ok, code, stopped});
}

}  // namespace gf::train
