#pragma once
// A single value handed from one task to another; the receiver learns when
// the sender was dropped without sending.
#include "gf/async/detail/waiter.hpp"

#include <boost/asio.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace gf::async {

namespace asio = boost::asio;

namespace detail {

template <typename T>
struct OneshotState {
    using Queue = WaitQueue<std::monostate>;
    using W = Queue::W;

    std::mutex mu;
    std::optional<T> value;
    bool settled = false;  // sent, or the sender is gone
    bool receiver_alive = true;
    Queue waiters;

    // The value is taken by the receiving task itself after its wake-up, so
    // a receive cancelled at that moment leaves the value for the next one.
    void start_wait(std::shared_ptr<W> w) {
        detail::StateLock lk(mu);
        if (Queue::cancelled_before_start(*w)) return;
        if (settled) return w->grant({});
        waiters.push(std::move(w));
    }
    void cancel_wait(W& w) {
        detail::StateLock lk(mu);
        waiters.cancel(w);
    }
    void settle() {
        settled = true;
        while (!waiters.empty()) waiters.pop()->grant({});
    }
};

}  // namespace detail

template <typename T>
class OneshotSender;
template <typename T>
class OneshotReceiver;
template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

template <typename T>
class OneshotSender {
public:
    OneshotSender() = default;
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& o) noexcept {
        if (this != &o) {
            drop();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    ~OneshotSender() { drop(); }

    // False when the receiver is gone. Only the first send counts.
    bool send(T value) {
        if (!state_) return false;
        detail::StateLock lk(state_->mu);
        if (state_->settled || !state_->receiver_alive) return false;
        state_->value.emplace(std::move(value));
        state_->settle();
        return true;
    }

private:
    template <typename U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
    void drop() {
        auto s = std::move(state_);
        if (!s) return;
        detail::StateLock lk(s->mu);
        if (!s->settled) s->settle();
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
class OneshotReceiver {
public:
    OneshotReceiver() = default;
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
        if (this != &o) {
            drop();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    ~OneshotReceiver() { drop(); }

    // The value, or nullopt when the sender was destroyed without sending
    // (or the value was already received). Cancellable.
    asio::awaitable<std::optional<T>> receive() {
        auto state = state_;
        for (;;) {
            if (auto v = take(*state)) co_return std::move(*v);
            auto op = detail::async_wait<std::monostate>(state, detail::NoExtra{}, asio::use_awaitable);
            co_await std::move(op);
        }
    }

private:
    template <typename U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
    // Outer nullopt: not settled yet.
    static std::optional<std::optional<T>> take(detail::OneshotState<T>& s) {
        detail::StateLock lk(s.mu);
        if (!s.settled) return std::nullopt;
        return std::exchange(s.value, std::nullopt);
    }
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
    void drop() {
        auto s = std::move(state_);
        if (!s) return;
        detail::StateLock lk(s->mu);
        s->receiver_alive = false;
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto s = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace gf::async
