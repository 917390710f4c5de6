#pragma once
// Wake-ups between tasks.
#include <boost/asio.hpp>

namespace gf::async {

namespace asio = boost::asio;

// notify_all wakes the tasks waiting at that moment; a later wait() waits for
// the next notify. Use when a missed notify is harmless (the waiter re-checks).
class Notifier {
public:
    void notify_all();
    asio::awaitable<void> wait();  // cancellable
};

// Once set, stays set: wait() completes at once for every present and future
// waiter. A notify sent before anyone waits is never lost (used for shutdown).
class LatchedNotifier {
public:
    void set();
    bool is_set() const;
    asio::awaitable<void> wait();  // cancellable
};

}  // namespace gf::async
