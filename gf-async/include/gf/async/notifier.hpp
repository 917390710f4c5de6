#pragma once
// Wake-ups between tasks.
#include <boost/asio.hpp>

#include <memory>

namespace gf::async {

namespace asio = boost::asio;

namespace detail {
struct NotifierState;
}

// notify_all wakes the tasks waiting at that moment; a later wait() waits for
// the next notify. Use when a missed notify is harmless (the waiter re-checks).
class Notifier {
public:
    Notifier();
    // Waiters still queued fail with operation_aborted.
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;
    Notifier(Notifier&&) noexcept = default;
    Notifier& operator=(Notifier&&) = delete;

    void notify_all();
    asio::awaitable<void> wait();  // cancellable

private:
    std::shared_ptr<detail::NotifierState> state_;
};

// Once set, stays set: wait() completes at once for every present and future
// waiter. A notify sent before anyone waits is never lost (used for shutdown).
class LatchedNotifier {
public:
    LatchedNotifier();
    ~LatchedNotifier();
    LatchedNotifier(const LatchedNotifier&) = delete;
    LatchedNotifier& operator=(const LatchedNotifier&) = delete;
    LatchedNotifier(LatchedNotifier&&) noexcept = default;
    LatchedNotifier& operator=(LatchedNotifier&&) = delete;

    void set();
    bool is_set() const;
    asio::awaitable<void> wait();  // cancellable

private:
    std::shared_ptr<detail::NotifierState> state_;
};

}  // namespace gf::async
