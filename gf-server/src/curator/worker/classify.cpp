// Classify requests: send one line, wait for its result, count timeouts.
#include "curator/worker/worker_state.hpp"

#include "core/os_error.hpp"
#include "curator/worker/protocol.hpp"
#include "gf/async/race.hpp"
#include "gf/log/log.hpp"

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
    auto write = asio::async_write(running.stdin_pipe, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(write);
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

}  // namespace

std::chrono::steady_clock::duration PyWorker::classify_timeout() const {
    if (s_->config.limits.classify_timeout) return *s_->config.limits.classify_timeout;
    return worker::classify_timeout();
}

asio::awaitable<std::optional<ClassifyReply>> PyWorker::classify(std::string id, std::filesystem::path path) {
    // Expires with this frame, telling a later caller for the same id that
    // this one no longer waits.
    auto holder = std::make_shared<int>(0);
    auto send = send_request(s_, id, path, holder);
    auto sent = co_await std::move(send);
    if (!sent) {
        const WorkerError& e = sent.error();
        if (e.kind == ErrorKind::AlreadyExists) {
            log::debug(log_target, "duplicate in-flight classify — skipping this call", {log::display("id", id)});
        } else if (e.kind != ErrorKind::WouldBlock) {
            log::warn(log_target, "Python worker unavailable — will retry with backoff",
                      {log::display("error", e.message)});
            auto kill = kill_wedged();
            co_await std::move(kill);
        }
        co_return std::nullopt;
    }

    auto timeout = classify_timeout();
    auto receive = sent->reply.receive();
    auto waited = async::with_timeout(std::move(receive), timeout);
    auto outcome = co_await std::move(waited);
    if (outcome && *outcome) {
        s_->classify_timeouts.store(0);
        co_return ClassifyReply{std::move(**outcome), sent->generation->number, sent->generation->version()};
    }
    if (outcome) {
        log::warn(log_target, "classify dropped (worker exited or restarted)", {log::display("id", id)});
        co_return std::nullopt;
    }
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    log::warn(log_target, "classify timed out (" + std::to_string(secs) + "s)", {log::display("id", id)});
    auto forget = forget_request(*s_, id, *sent);
    co_await std::move(forget);
    std::uint32_t n = s_->classify_timeouts.fetch_add(1) + 1;
    if (n >= wedge_after) {
        log::error(log_target, std::to_string(n) + " consecutive classify timeouts — killing wedged worker and restarting");
        auto kill = kill_wedged();
        co_await std::move(kill);
        s_->classify_timeouts.store(0);
    }
    co_return std::nullopt;
}

}  // namespace gf::worker
