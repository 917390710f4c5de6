// Classify requests: send one line, wait for its result, count timeouts.
#include "curator/worker/worker_state.hpp"

#include "core/awake_clock.hpp"
#include "core/os_error.hpp"
#include "curator/worker/protocol.hpp"
#include "gf/async/race.hpp"
#include "gf/log/log.hpp"

#include <sys/ioctl.h>

#include <algorithm>

namespace gf::worker {
namespace {

constexpr std::uint32_t wedge_after = 3;

struct Sent {
    async::OneshotReceiver<WorkerOutput> reply;
    std::shared_ptr<Generation> generation;
    std::uint64_t ticket = 0;
};

// Steps up to the flushed request line, all under the slot lock. A caller
// asking for an id whose line for the same file is already written shares
// that line's result instead of writing another.
asio::awaitable<std::expected<Sent, WorkerError>> send_request(const std::shared_ptr<PyWorker::Shared>& s,
                                                               const std::string& id, const std::filesystem::path& path,
                                                               std::weak_ptr<void> holder) {
    auto lock = s->slot.lock();
    auto slot = co_await std::move(lock);
    if (!*slot) {
        auto start = ensure_worker(s, slot);
        auto started = co_await std::move(start);
        if (!started) co_return std::unexpected(started.error());
        if (!*slot) co_return std::unexpected(WorkerError{ErrorKind::Other, "worker slot empty after start"});
    }
    RunningWorker& running = **slot;
    auto channel = async::oneshot<WorkerOutput>();
    auto tx = std::move(channel.first);
    auto rx = std::move(channel.second);
    std::uint64_t ticket = s->next_ticket.fetch_add(1);
    bool write_line = true;
    {
        auto tlock = running.in_flight->lock();
        auto table = co_await std::move(tlock);
        auto [it, fresh] = table->try_emplace(id);
        PendingRequest& pending = it->second;
        if (fresh) {
            pending.path = path;
        } else if (pending.path == path) {
            write_line = false;
        } else if (pending.has_live_waiter()) {
            co_return std::unexpected(WorkerError{ErrorKind::AlreadyExists, "duplicate in-flight classify id: " + id});
        } else {
            // Everyone who wanted the other file has left; its result still comes first.
            ++pending.stale;
            pending.path = path;
        }
        std::erase_if(pending.waiters, [](const Waiter& w) { return w.holder.expired(); });
        pending.waiters.push_back(Waiter{ticket, std::move(holder), std::move(tx)});
    }
    if (!write_line) co_return Sent{std::move(rx), running.generation, ticket};
    std::string line = format_request(id, path);
    boost::system::error_code ec;
    // A line fits the pipe unless the worker has stopped reading: written at
    // once it holds the slot for one call, where an asynchronous write held it
    // until its completion came round the runtime (the other requests queued
    // behind it, the worker's threads idle meanwhile). The rest, if any, waits.
    std::size_t done = 0;
    if (!running.stdin_pipe.non_blocking()) running.stdin_pipe.non_blocking(true, ec);  // an ioctl each time
    if (!ec) done = running.stdin_pipe.write_some(asio::buffer(line), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec.clear();
    if (!ec && done < line.size()) {
        auto write = asio::async_write(running.stdin_pipe, asio::buffer(line.data() + done, line.size() - done),
                                       asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(write);
    }
    if (ec) {
        // The entry stays in that worker's table, which goes away with it.
        RunningWorker broken = std::move(running);
        slot->reset();
        if (!broken.child.exited()) broken.child.terminate();
        std::error_code sec(ec.value(), std::system_category());
        co_return std::unexpected(WorkerError{error_kind(sec), core::os_error_text(sec)});
    }
    co_return Sent{std::move(rx), running.generation, ticket};
}

// Drops this caller from its request, but only on the worker it was sent to;
// the request itself goes once nobody waits and nothing stale is owed.
asio::awaitable<void> forget_request(PyWorker::Shared& s, const std::string& id, const Sent& sent) {
    auto lock = s.slot.lock();
    auto slot = co_await std::move(lock);
    if (!*slot || (*slot)->generation != sent.generation) co_return;
    auto tlock = (*slot)->in_flight->lock();
    auto table = co_await std::move(tlock);
    auto it = table->find(id);
    if (it == table->end()) co_return;
    std::erase_if(it->second.waiters, [&](const Waiter& w) { return w.ticket == sent.ticket; });
    if (it->second.waiters.empty() && it->second.stale == 0) table->erase(it);
}

// How long until the next start is allowed, when one is coming: now for a
// worker that is up or idle (another caller started it meanwhile), the rest
// of the backoff for one that went down after running (crashed, or killed as
// wedged). None after failed starts and at shutdown: waiting would not help.
asio::awaitable<std::optional<std::chrono::steady_clock::duration>> restart_due(PyWorker::Shared& s) {
    if (s.shutting_down.load()) co_return std::nullopt;
    auto lock = s.status.lock();
    auto status = co_await std::move(lock);
    if (status->state != WorkerState::Down) co_return std::chrono::steady_clock::duration::zero();
    if (status->failures != 0) co_return std::nullopt;
    auto left = s.config.limits.backoff_base - (std::chrono::steady_clock::now() - status->since);
    co_return std::max(left, std::chrono::steady_clock::duration::zero());
}

// The bytes the worker has written so far, read or still in the pipe.
std::uint64_t written_by_now(const Generation& g) {
    const std::uint64_t read = g.bytes_read.load();
    int unread = 0;
    const int fd = g.stdout_fd.load();
    if (fd < 0 || ::ioctl(fd, FIONREAD, &unread) != 0 || unread < 0) unread = 0;
    // A chunk read between the two loads is in neither figure: it is in hand.
    return std::max(read + static_cast<std::uint64_t>(unread), g.bytes_read.load());
}

// Once the deadline has passed, the reply may still be among what the worker
// wrote before it: a server that was paused wakes to its timers and its pipe
// at once, in no set order. Waits until the reader has handled all of that
// (or the output ended), and takes the reply if it was there.
asio::awaitable<std::optional<std::optional<WorkerOutput>>> reply_already_sent(Sent& sent) {
    const Generation& g = *sent.generation;
    const std::uint64_t target = written_by_now(g);
    // Only a reader that stopped making progress could keep this from ending.
    const auto give_up = core::awake_now() + std::chrono::seconds(5);
    for (;;) {
        const bool caught_up = g.bytes_handled.load() >= target || g.stdout_ended.load();
        auto receive = sent.reply.receive();
        // Even the last look waits a moment, so that a reply already there wins the race.
        auto slice = caught_up ? std::chrono::milliseconds(1) : std::chrono::milliseconds(20);
        auto waited = core::with_awake_timeout(std::move(receive), slice);
        auto got = co_await std::move(waited);
        if (got) co_return got;
        if (caught_up || core::awake_now() > give_up) co_return std::nullopt;
    }
}

std::string seconds_text(std::chrono::steady_clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
}

std::string down_reason(const PyWorker::Shared& s) {
    std::lock_guard lock(s.last_error_mu);
    if (s.last_error) return "the Python worker is down: " + *s.last_error;
    return "the Python worker is down";
}

}  // namespace

std::chrono::steady_clock::duration PyWorker::classify_timeout() const {
    if (s_->config.limits.classify_timeout) return *s_->config.limits.classify_timeout;
    return worker::classify_timeout();
}

asio::awaitable<std::expected<ClassifyReply, std::string>> PyWorker::classify(std::string id,
                                                                              std::filesystem::path path) {
    // Expires with this frame, telling a later caller for the same id that
    // this one no longer waits.
    auto holder = std::make_shared<int>(0);
    const auto timeout = classify_timeout();
    // A worker that crashed or was killed as wedged comes back after its
    // backoff: the request waits for it, within one classify timeout, rather
    // than leaving its item unscored at once.
    const auto restart_deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<Sent> sent;
    for (;;) {
        auto send = send_request(s_, id, path, holder);
        auto outcome = co_await std::move(send);
        if (outcome) {
            sent.emplace(std::move(*outcome));
            break;
        }
        const WorkerError& e = outcome.error();
        if (e.kind == ErrorKind::AlreadyExists) {
            log::debug(log_target, "duplicate in-flight classify — skipping this call", {log::display("id", id)});
            co_return std::unexpected(e.message);
        }
        if (e.kind != ErrorKind::WouldBlock) {
            log::warn(log_target, "Python worker unavailable — will retry with backoff",
                      {log::display("error", e.message)});
            auto kill = kill_wedged();
            co_await std::move(kill);
            co_return std::unexpected(e.message);
        }
        if (s_->shutting_down.load()) co_return std::unexpected(std::string("the server is shutting down"));
        auto due_op = restart_due(*s_);
        auto due = co_await std::move(due_op);
        if (!due) co_return std::unexpected(down_reason(*s_));
        const auto now = std::chrono::steady_clock::now();
        if (now + *due > restart_deadline)
            co_return std::unexpected("the Python worker was restarting and was not back within " +
                                      seconds_text(timeout));
        // A floor keeps a refusal that is already over from spinning.
        co_await async::sleep_for(std::max<std::chrono::steady_clock::duration>(*due, std::chrono::milliseconds(10)));
    }

    const auto written = std::chrono::steady_clock::now();
    // The deadline runs on the worker's silence: time the server itself was
    // stopped does not count, and what the worker sent before it is read.
    auto receive = sent->reply.receive();
    auto waited = core::with_awake_timeout(std::move(receive), timeout);
    auto outcome = co_await std::move(waited);
    if (!outcome) {
        auto late = reply_already_sent(*sent);
        outcome = co_await std::move(late);
    }
    if (outcome && *outcome) {
        s_->classify_timeouts.store(0);
        co_return ClassifyReply{std::move(**outcome), sent->generation->number, sent->generation->version(), written,
                                std::chrono::steady_clock::now()};
    }
    if (outcome) {
        log::warn(log_target, "classify dropped (worker exited or restarted)", {log::display("id", id)});
        co_return std::unexpected(std::string("the Python worker exited or was restarted while scoring it"));
    }
    log::warn(log_target, "classify timed out (" + seconds_text(timeout) + ")", {log::display("id", id)});
    auto forget = forget_request(*s_, id, *sent);
    co_await std::move(forget);
    std::uint32_t n = s_->classify_timeouts.fetch_add(1) + 1;
    if (n >= wedge_after) {
        log::error(log_target, std::to_string(n) + " consecutive classify timeouts — killing wedged worker and restarting");
        auto kill = kill_wedged();
        co_await std::move(kill);
        s_->classify_timeouts.store(0);
    }
    co_return std::unexpected("no result within " + seconds_text(timeout) + " (CLASSIFY_TIMEOUT_SECS)");
}

}  // namespace gf::worker
