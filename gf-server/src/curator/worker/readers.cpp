// The two reader tasks of every spawn: results on stdout, log text on stderr.
#include "curator/worker/worker_state.hpp"

#include "core/awake_clock.hpp"
#include "curator/worker/protocol.hpp"
#include "gf/base/escape.hpp"
#include "gf/base/utf8.hpp"
#include "gf/base/white_space.hpp"
#include "gf/log/log.hpp"

#include <array>

namespace gf::worker {
namespace {

constexpr std::size_t stderr_read_size = 4096;
constexpr std::size_t stderr_line_cap = 8192;
constexpr std::size_t stdout_read_size = 8192;
// A runaway line must not grow without bound; past this it is drained and dropped.
constexpr std::size_t stdout_line_cap = 16u << 20;
constexpr std::size_t raw_shown_when_cut = 256;

void emit_stderr_line(StderrTail& tail, std::string_view bytes) {
    std::string text = base::lossy_utf8(bytes);
    text.resize(base::trim_end_white_space(text).size());
    log::info("py_worker", base::escape_controls(text));
    push_stderr_tail(tail, std::move(text));
}

// The raw line is the worker's text: its control bytes must not reach the console.
void log_non_protocol(std::string_view error, std::string_view raw) {
    log::debug(log_target, "non-protocol worker stdout",
               {log::display("error", base::escape_controls(error)), log::display("raw", base::escape_controls(raw))});
}

// One complete stdout line (line feed removed).
asio::awaitable<void> handle_line(std::string_view bytes, PyWorker::Shared* shared, InFlight& in_flight,
                                  std::optional<async::OneshotSender<bool>>& ready_signal, bool& ready_seen,
                                  Generation& generation) {
    if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
    if (!base::is_valid_utf8(bytes)) {
        std::string text = base::lossy_utf8(bytes);
        log_non_protocol("line is not valid UTF-8", base::trim_white_space(text));
        co_return;
    }
    std::string_view line = base::trim_white_space(bytes);
    if (line.empty()) co_return;
    auto parsed = parse_output(line);
    if (!parsed) {
        log_non_protocol(parsed.error().describe(), line);
        co_return;
    }
    WorkerOutput out = std::move(*parsed);
    if (is_ready(out)) {
        ready_seen = true;
        if (shared) {
            auto lock = shared->ready_payload.lock();
            auto payload = co_await std::move(lock);
            if (out.provenance) *payload = std::move(*out.provenance);
            std::string version = model_version_of(*payload);
            std::lock_guard g(generation.mu);
            generation.model_version = std::move(version);
        }
        if (ready_signal) {
            ready_signal->send(true);
            ready_signal.reset();
        }
        co_return;
    }
    std::optional<PendingRequest> pending;
    bool stale = false;
    {
        auto lock = in_flight.lock();
        auto table = co_await std::move(lock);
        auto it = table->find(out.id);
        if (it != table->end()) {
            if (it->second.stale > 0) {
                --it->second.stale;
                stale = true;
            } else {
                pending = std::move(it->second);
                table->erase(it);
            }
        }
    }
    if (stale) {
        log::debug(log_target, "result for an earlier file of this id dropped", {log::display("id", out.id)});
        co_return;
    }
    if (!pending) {
        log::debug(log_target, "result with no pending receiver (late?)", {log::display("id", out.id)});
        co_return;
    }
    // Receivers that gave up drop theirs.
    auto& waiters = pending->waiters;
    for (std::size_t i = 0; i + 1 < waiters.size(); ++i) waiters[i].reply.send(out);
    if (!waiters.empty()) waiters.back().reply.send(std::move(out));
}

asio::awaitable<void> end_of_stdout(std::weak_ptr<PyWorker::Shared> weak, InFlight& in_flight,
                                    std::optional<async::OneshotSender<bool>>& ready_signal, bool ready_seen,
                                    std::uint64_t generation) {
    // During the shutdown (or once the worker handle is gone with it) the exit
    // was asked for and is logged by the shutdown step; nothing will respawn
    // it, so neither message below would be true.
    auto owner = weak.lock();
    bool shutting_down = !owner || owner->shutting_down.load();
    owner.reset();
    // A starter waiting for the signal holds the slot lock: answer it first.
    // Nobody to answer means the start was abandoned (a run stopped during
    // its warm-up) or already given up (no ready line in time): the worker was
    // killed for it, and the missing-dependencies advice would be wrong.
    bool starter_waiting = false;
    if (!ready_seen && ready_signal) {
        starter_waiting = ready_signal->send(false);
        ready_signal.reset();
    }
    if (!shutting_down && ready_seen) {
        log::warn(log_target, "Python worker stdout closed — will respawn on next classify");
    } else if (!shutting_down && starter_waiting) {
        log::error(log_target,
                   "Python worker exited before signaling __ready__. Check the py_worker stderr lines above for the "
                   "cause (commonly: missing pip deps — run the setup script, or a torch / CUDA mismatch).");
    }
    auto shared = weak.lock();
    if (shared) {
        auto lock = shared->slot.lock();
        auto slot = co_await std::move(lock);
        if (*slot && (*slot)->generation->number == generation) {
            RunningWorker mine = std::move(**slot);
            slot->reset();
            auto ex = co_await asio::this_coro::executor;
            // Its input closes below; a worker that ignores that must not
            // live on beside its replacement.
            reap_child_after(ex, std::move(mine.child), shared->config.limits.exit_grace);
            // The worker counts as down before the requests waiting on it wake
            // up (the table is cleared below), so their items are judged as
            // "worker down", not as unscored.
            auto slock = shared->status.lock();
            auto status = co_await std::move(slock);
            if (status->state != WorkerState::Down)
                *status = WorkerStatus{WorkerState::Down, 0, std::chrono::steady_clock::now()};
        }
    }
    auto lock = in_flight.lock();
    auto table = co_await std::move(lock);
    table->clear();
}

}  // namespace

void push_stderr_tail(StderrTail& tail, std::string line) {
    std::lock_guard lock(tail.mu);
    if (tail.lines.size() >= tail_lines) tail.lines.pop_front();
    tail.lines.push_back(std::move(line));
}

asio::awaitable<void> worker_stderr_reader(core::Pipe pipe, std::shared_ptr<StderrTail> tail,
                                           std::shared_ptr<LastActivity> last_activity,
                                           async::OneshotSender<bool> done) {
    std::array<char, stderr_read_size> buf;
    std::string line;
    line.reserve(stderr_line_cap);
    for (;;) {
        boost::system::error_code ec;
        auto read = pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        std::size_t n = co_await std::move(read);
        if (ec || n == 0) break;
        {
            std::lock_guard lock(last_activity->mu);
            last_activity->at = core::awake_now();
        }
        for (std::size_t i = 0; i < n; ++i) {
            char c = buf[i];
            if (c == '\n' || c == '\r') {
                if (line.empty()) continue;
                std::string text = base::lossy_utf8(line);
                std::string_view kept = base::trim_end_white_space(text);
                if (!kept.empty()) {
                    text.resize(kept.size());
                    log::info("py_worker", base::escape_controls(text));
                    push_stderr_tail(*tail, std::move(text));
                }
                line.clear();
            } else if (line.size() < stderr_line_cap) {
                line.push_back(c);
            }
        }
    }
    if (!line.empty()) emit_stderr_line(*tail, line);
    done.send(true);
}

asio::awaitable<void> worker_stdout_reader(core::Pipe pipe, std::weak_ptr<PyWorker::Shared> weak,
                                           std::shared_ptr<InFlight> in_flight,
                                           async::OneshotSender<bool> ready_tx,
                                           std::shared_ptr<Generation> generation) {
    std::optional<async::OneshotSender<bool>> ready_signal(std::move(ready_tx));
    bool ready_seen = false;
    std::string pending;  // bytes of the line being read
    bool overlong = false;
    std::string overlong_head;
    std::vector<char> buf(stdout_read_size);
    generation->stdout_fd.store(pipe.native_handle());
    for (;;) {
        boost::system::error_code ec;
        auto read = pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        std::size_t n = co_await std::move(read);
        if (ec || n == 0) break;
        generation->bytes_read.fetch_add(n);
        std::string_view chunk(buf.data(), n);
        while (!chunk.empty()) {
            auto nl = chunk.find('\n');
            std::string_view part = chunk.substr(0, nl);
            if (overlong) {
                if (nl == std::string_view::npos) break;
            } else if (pending.size() + part.size() > stdout_line_cap) {
                overlong = true;
                overlong_head = base::lossy_utf8(std::string_view(pending).substr(0, raw_shown_when_cut));
                pending.clear();
                pending.shrink_to_fit();
                if (nl == std::string_view::npos) break;
            } else {
                pending.append(part);
                if (nl == std::string_view::npos) break;
            }
            chunk.remove_prefix(nl + 1);
            if (overlong) {
                log_non_protocol("line longer than 16 MiB, dropped", overlong_head + "…");
                overlong = false;
                overlong_head.clear();
                continue;
            }
            auto shared = weak.lock();
            auto handle = handle_line(pending, shared.get(), *in_flight, ready_signal, ready_seen, *generation);
            co_await std::move(handle);
            shared.reset();
            pending.clear();
        }
        generation->bytes_handled.fetch_add(n);
    }
    generation->stdout_fd.store(-1);
    if (!pending.empty() && !overlong) {
        auto shared = weak.lock();
        auto handle = handle_line(pending, shared.get(), *in_flight, ready_signal, ready_seen, *generation);
        co_await std::move(handle);
    }
    generation->stdout_ended.store(true);
    auto end = end_of_stdout(weak, *in_flight, ready_signal, ready_seen, generation->number);
    co_await std::move(end);
}

}  // namespace gf::worker
