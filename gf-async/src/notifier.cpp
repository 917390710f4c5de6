/*
 * Both notifiers share one state type, and a constructor flag decides whether a notify is
 * remembered. A wait returns at once if the latch is set; otherwise it queues until a notify, a
 * cancellation or the notifier's destruction completes it. Wake-ups are posted after the mutex is
 * released, so a woken task that waits again joins the next round.
 */
#include "gf/async/notifier.hpp"

#include "gf/async/detail/waiter.hpp"

#include <atomic>
#include <mutex>

namespace gf::async {
namespace detail {

// Shared by both notifiers: `latched` makes the first notify permanent.
struct NotifierState {
    using Queue = WaitQueue<std::monostate>;
    using W = Queue::W;

    explicit NotifierState(bool latching) : latching(latching) {}

    const bool latching;
    std::mutex mu;
    // Written under `mu`; read without it by is_latched, which every request
    // of a connection asks.
    std::atomic<bool> latched{false};
    Queue waiters;

    void start_wait(std::shared_ptr<W> w) {
        detail::StateLock lk(mu);
        if (Queue::cancelled_before_start(*w)) return;
        // A set() can land between the unlocked check in wait_on and this point, with the queue
        // already drained; testing again under mu keeps this waiter from sleeping through it.
        if (latched.load(std::memory_order_relaxed)) {
            w->grant({});
            return;
        }
        waiters.push(std::move(w));
    }

    void cancel_wait(W& w) {
        detail::StateLock lk(mu);
        waiters.cancel(w);
    }

    void notify() {
        detail::StateLock lk(mu);
        // Release pairs with the acquire in is_latched, so a task that sees the latch without mu
        // also sees what was written before set().
        if (latching) latched.store(true, std::memory_order_release);
        while (!waiters.empty()) waiters.pop()->grant({});
    }

    bool is_latched() const { return latched.load(std::memory_order_acquire); }

    void shut() {
        detail::StateLock lk(mu);
        waiters.abort_all();
    }
};

asio::awaitable<void> wait_on(std::shared_ptr<NotifierState> state) {
    // Never true for a Notifier, whose waits therefore go on to async_wait.
    if (state->is_latched()) co_return;
    auto op = async_wait<std::monostate>(std::move(state), NoExtra{}, asio::use_awaitable);
    co_await std::move(op);
}

}  // namespace detail

Notifier::Notifier() : state_(std::make_shared<detail::NotifierState>(false)) {}
Notifier::~Notifier() {
    if (state_) state_->shut();
}
void Notifier::notify_all() { state_->notify(); }
asio::awaitable<void> Notifier::wait() { return detail::wait_on(state_); }

LatchedNotifier::LatchedNotifier() : state_(std::make_shared<detail::NotifierState>(true)) {}
LatchedNotifier::~LatchedNotifier() {
    if (state_) state_->shut();
}
void LatchedNotifier::set() { state_->notify(); }
bool LatchedNotifier::is_set() const { return state_->is_latched(); }

asio::awaitable<void> LatchedNotifier::wait() { return detail::wait_on(state_); }

}  // namespace gf::async
