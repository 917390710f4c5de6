// Status reads and the two control actions, warm-up and restart.
#include "curator/worker/worker_state.hpp"

#include "gf/log/log.hpp"

namespace gf::worker {

asio::awaitable<bool> PyWorker::is_available() {
    auto lock = s_->status.lock();
    auto status = co_await std::move(lock);
    co_return status->state != WorkerState::Down;
}

asio::awaitable<WorkerStatus> PyWorker::status() {
    auto lock = s_->status.lock();
    auto status = co_await std::move(lock);
    co_return *status;
}

// Down is decided first, and the status lock is released before the payload lock is taken. Only an
// explicit boolean false under "scores" means scoring_off; no payload yet, a payload that is not
// an object, or a missing key all count as scored.
asio::awaitable<ScoreState> PyWorker::score_state() {
    {
        auto lock = s_->status.lock();
        auto status = co_await std::move(lock);
        if (status->state == WorkerState::Down) co_return ScoreState::worker_down;
    }
    auto lock = s_->ready_payload.lock();
    auto payload = co_await std::move(lock);
    if (*payload) {
        if (const auto* o = (*payload)->if_object()) {
            auto it = o->find("scores");
            if (it != o->end() && it->value().is_bool() && !it->value().get_bool()) co_return ScoreState::scoring_off;
        }
    }
    co_return ScoreState::scored;
}

asio::awaitable<std::optional<boost::json::value>> PyWorker::ready_info() {
    auto lock = s_->ready_payload.lock();
    auto payload = co_await std::move(lock);
    co_return *payload;
}

asio::awaitable<std::optional<std::string>> PyWorker::probe_override() {
    auto lock = s_->probe_path.lock();
    auto probe = co_await std::move(lock);
    co_return *probe;
}

asio::awaitable<void> PyWorker::set_probe_override(std::optional<std::string> path) {
    {
        auto lock = s_->probe_path.lock();
        auto probe = co_await std::move(lock);
        *probe = std::move(path);
    }
    {
        // Without this, warm_up would find the payload reported under the previous probe and
        // return it at once.
        auto lock = s_->ready_payload.lock();
        auto payload = co_await std::move(lock);
        payload->reset();
    }
    auto again = restart();
    co_await std::move(again);
}

// A stored payload answers without touching the slot. Otherwise the slot lock is held across the
// start, as in send_request, so a second caller waits and finds the slot filled instead of
// starting another worker. The result can still be empty if no payload is stored by the last read.
asio::awaitable<std::optional<boost::json::value>> PyWorker::warm_up() {
    {
        auto lock = s_->ready_payload.lock();
        auto payload = co_await std::move(lock);
        if (*payload) co_return *payload;
    }
    {
        auto lock = s_->slot.lock();
        auto slot = co_await std::move(lock);
        if (!*slot) {
            auto start = ensure_worker(s_, slot);
            auto started = co_await std::move(start);
            if (!started) {
                log::warn(log_target, "worker warm-up failed — scores will be recomputed",
                          {log::display("error", started.error().message)});
                co_return std::nullopt;
            }
        }
    }
    auto lock = s_->ready_payload.lock();
    auto payload = co_await std::move(lock);
    co_return *payload;
}

// Starts nothing itself: the next warm_up or classify that finds the slot empty does that through
// ensure_worker.
asio::awaitable<void> PyWorker::restart() {
    log::info(log_target, "worker restart requested");
    auto stop = stop_worker();
    co_await std::move(stop);
    {
        // A fresh status drops the failure count, which restart_due reads as a reason not to wait.
        auto lock = s_->status.lock();
        auto status = co_await std::move(lock);
        *status = WorkerStatus{};
    }
    // Timeouts of the stopped worker must not count against the next one: with 2 left standing,
    // its first timeout would make 3 and get it killed.
    s_->classify_timeouts.store(0);
    {
        std::lock_guard lock(s_->last_error_mu);
        s_->last_error.reset();
    }
    auto lock = s_->check_cache.lock();
    auto cache = co_await std::move(lock);
    cache->reset();
}

std::optional<std::string> PyWorker::last_error() const {
    std::lock_guard lock(s_->last_error_mu);
    return s_->last_error;
}

// Copies the lines under the mutex, so the caller's list is unaffected by later output.
std::vector<std::string> PyWorker::stderr_tail() const {
    std::lock_guard lock(s_->tail->mu);
    return {s_->tail->lines.begin(), s_->tail->lines.end()};
}

std::uint32_t PyWorker::classify_timeouts() const { return s_->classify_timeouts.load(); }

}  // namespace gf::worker
