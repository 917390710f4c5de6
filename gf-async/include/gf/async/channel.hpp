#pragma once
// Bounded multi-producer, multi-consumer queue between pipeline stages.
// Waiting senders and receivers are each served first come, first served;
// with capacity 0 a send waits until a receiver takes the value.
#include "gf/async/detail/waiter.hpp"

#include <boost/asio.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace gf::async {

namespace asio = boost::asio;

namespace detail {

template <typename T>
struct ChannelState {
    using RecvQueue = WaitQueue<std::optional<T>>;
    using SendQueue = WaitQueue<bool, T>;  // a waiting sender carries its value
    using RecvW = typename RecvQueue::W;
    using SendW = typename SendQueue::W;

    explicit ChannelState(std::size_t cap) : capacity(cap) {}

    const std::size_t capacity;
    mutable std::mutex mu;
    std::deque<T> buffer;
    bool closed = false;
    // Receivers wait only while nothing is buffered and no sender waits, and
    // senders only while no receiver waits.
    RecvQueue receivers;
    SendQueue senders;

    // Hands `value` to a waiting receiver or the buffer; untouched on false.
    bool offer(T& value) {
        if (!receivers.empty()) {
            receivers.pop()->grant(std::optional<T>(std::move(value)));
            return true;
        }
        if (buffer.size() < capacity) {
            buffer.push_back(std::move(value));
            return true;
        }
        return false;
    }

    std::optional<T> take() {
        if (!buffer.empty()) {
            std::optional<T> v(std::move(buffer.front()));
            buffer.pop_front();
            while (buffer.size() < capacity && !senders.empty()) {
                auto s = senders.pop();
                buffer.push_back(std::move(s->extra));
                s->grant(true);
            }
            return v;
        }
        if (!senders.empty()) {  // capacity 0: straight from the sender
            auto s = senders.pop();
            std::optional<T> v(std::move(s->extra));
            s->grant(true);
            return v;
        }
        return std::nullopt;
    }

    void start_wait(std::shared_ptr<RecvW> w) {
        detail::StateLock lk(mu);
        if (RecvQueue::cancelled_before_start(*w)) return;
        if (auto v = take()) return w->grant(std::move(v));
        if (closed) return w->grant(std::nullopt);
        receivers.push(std::move(w));
    }
    void cancel_wait(RecvW& w) {
        detail::StateLock lk(mu);
        receivers.cancel(w);
    }

    void start_wait(std::shared_ptr<SendW> w) {
        detail::StateLock lk(mu);
        if (SendQueue::cancelled_before_start(*w)) return;
        if (closed) return w->grant(false);
        if (offer(w->extra)) return w->grant(true);
        senders.push(std::move(w));
    }
    void cancel_wait(SendW& w) {
        detail::StateLock lk(mu);
        senders.cancel(w);
    }

    bool try_send(T& value) {
        detail::StateLock lk(mu);
        return !closed && offer(value);
    }
    // Outer nullopt: nothing yet, the caller has to wait.
    std::optional<std::optional<T>> poll() {
        detail::StateLock lk(mu);
        if (auto v = take()) return v;
        if (closed) return std::optional<T>();
        return std::nullopt;
    }
    void close() {
        detail::StateLock lk(mu);
        closed = true;
        while (!senders.empty()) senders.pop()->grant(false);
        while (!receivers.empty()) receivers.pop()->grant(std::nullopt);
    }
};

}  // namespace detail

template <typename T>
class Channel {
public:
    explicit Channel(std::size_t capacity) : state_(std::make_shared<detail::ChannelState<T>>(capacity)) {}
    // Destruction closes: waiting tasks see false / nullopt.
    ~Channel() {
        if (state_) state_->close();
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    Channel(Channel&&) noexcept = default;
    Channel& operator=(Channel&&) = delete;

    // Waits while full. False when the channel is closed (value dropped).
    // Cancellable; a cancelled send drops its value.
    asio::awaitable<bool> send(T value) {
        auto state = state_;
        if (state->try_send(value)) co_return true;
        auto op = detail::async_wait<bool>(state, std::move(value), asio::use_awaitable);
        auto sent = co_await std::move(op);
        co_return *sent;
    }
    // False when full or closed; the value stays with the caller on failure.
    bool try_send(T& value) { return state_->try_send(value); }
    // Waits while empty. Nullopt once closed and drained. Cancellable.
    asio::awaitable<std::optional<T>> receive() {
        auto state = state_;
        if (auto ready = state->poll()) co_return std::move(*ready);
        auto op = detail::async_wait<std::optional<T>>(state, detail::NoExtra{}, asio::use_awaitable);
        auto got = co_await std::move(op);
        co_return std::move(*got);
    }
    std::optional<T> try_receive() {
        auto ready = state_->poll();
        if (!ready) return std::nullopt;
        return std::move(*ready);
    }
    // No more sends; receivers drain what is queued, then see nullopt.
    void close() { state_->close(); }
    bool is_closed() const {
        detail::StateLock lk(state_->mu);
        return state_->closed;
    }
    std::size_t size() const {
        detail::StateLock lk(state_->mu);
        return state_->buffer.size();
    }

private:
    std::shared_ptr<detail::ChannelState<T>> state_;
};

}  // namespace gf::async
