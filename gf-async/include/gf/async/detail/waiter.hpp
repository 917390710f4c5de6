#pragma once
// The queue of suspended operations every primitive here is built on.
//
// A waiter is created by async_wait, queued by its primitive's state (or
// completed at once), and completed exactly once: granted, aborted by its
// cancellation slot, or aborted when the primitive goes away. Completion only
// posts the handler to the waiter's own executor and never resumes a task
// inline; a completion made under a StateLock is posted once that lock is
// released.
//
// Asio's cancellation slots are not thread-safe: a task whose operations may
// be cancelled (awaitable operators, race, with_timeout) must not have a
// cancellation emitted from another thread while it runs. On an io_context
// run by several threads, spawn such tasks on a strand.
#include <boost/asio.hpp>

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace gf::async::detail {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

struct NoExtra {};

// The lock of a primitive's state. Completions made while one is held on
// this thread are posted after it is released: an executor that is being
// shut down destroys a posted handler at once, and the task destroyed with
// it may, in its cleanup, call back into the very primitive whose lock is
// still held (a channel closed from a coroutine frame being torn down).
class StateLock {
public:
    explicit StateLock(std::mutex& m) : outer_(pending_list() == nullptr), lock_(m) {
        if (outer_) pending_list() = &pending_;
    }
    ~StateLock() {
        lock_.unlock();
        if (!outer_) return;
        pending_list() = nullptr;
        // A post may re-enter a primitive; that one takes its own lock.
        for (auto& post : pending_) post();
    }
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

    // False when no state lock is held on this thread: post at once.
    static bool defer(std::move_only_function<void()>& post) {
        auto* list = pending_list();
        if (!list) return false;
        list->push_back(std::move(post));
        return true;
    }

private:
    using List = std::vector<std::move_only_function<void()>>;
    static List*& pending_list() {
        static thread_local List* list = nullptr;
        return list;
    }

    bool outer_;
    std::unique_lock<std::mutex> lock_;
    List pending_;
};

template <typename Value, typename Extra = NoExtra>
class Waiter {
public:
    enum class Phase { fresh, queued, done, cancelled };

    explicit Waiter(Extra e) : extra(std::move(e)) {}
    virtual ~Waiter() = default;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    void grant(Value v) {
        phase = Phase::done;
        complete({}, std::optional<Value>(std::move(v)));
    }
    void abort() {
        phase = Phase::done;
        complete(asio::error::operation_aborted, std::nullopt);
    }

    Extra extra;
    // Guarded by the owning state's mutex.
    Phase phase = Phase::fresh;
    typename std::list<std::shared_ptr<Waiter>>::iterator pos;

private:
    virtual void complete(error_code ec, std::optional<Value> v) = 0;
};

template <typename Value, typename Extra, typename Handler>
class HandlerWaiter final : public Waiter<Value, Extra>,
                            public std::enable_shared_from_this<HandlerWaiter<Value, Extra, Handler>> {
public:
    HandlerWaiter(Handler h, Extra e)
        : Waiter<Value, Extra>(std::move(e)),
          work_(asio::make_work_guard(h)),
          handler_(std::move(h)) {}

private:
    // Everything tied to the waiter's executor moves into the posted call:
    // this node may be destroyed later on any thread, even after that
    // executor's context is gone. The fence keeps the resumed task from
    // running (and perhaps tearing its io_context down) before post() has
    // returned on the completing thread.
    void complete(error_code ec, std::optional<Value> v) override {
        auto ex = asio::get_associated_executor(handler_);
        auto self = this->shared_from_this();
        auto call = [self, h = std::move(handler_), work = std::move(work_), ec, v = std::move(v)]() mutable {
            { std::lock_guard after_post(self->fence_); }
            std::move(h)(ec, std::move(v));
        };
        std::move_only_function<void()> post = [self, ex, call = std::move(call)]() mutable {
            std::lock_guard fence(self->fence_);
            asio::post(ex, std::move(call));
        };
        if (!StateLock::defer(post)) post();
    }

    std::mutex fence_;
    asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
    Handler handler_;
};

// FIFO of waiters; every call happens under the owning state's mutex.
template <typename Value, typename Extra = NoExtra>
class WaitQueue {
public:
    using W = Waiter<Value, Extra>;

    bool empty() const { return list_.empty(); }
    std::size_t size() const { return list_.size(); }
    W& front() { return *list_.front(); }

    void push(std::shared_ptr<W> w) {
        W& node = *w;
        node.phase = W::Phase::queued;
        node.pos = list_.insert(list_.end(), std::move(w));
    }
    std::shared_ptr<W> pop() {
        auto w = std::move(list_.front());
        list_.pop_front();
        return w;
    }
    // False when the waiter is not queued (already completed).
    bool remove(W& w) {
        if (w.phase != W::Phase::queued) return false;
        list_.erase(w.pos);
        return true;
    }
    // Cancellation of `w`: a queued waiter is removed and aborted (true); one
    // not yet started is marked so that start() aborts it.
    bool cancel(W& w) {
        if (w.phase == W::Phase::fresh) {
            w.phase = W::Phase::cancelled;
            return false;
        }
        if (!remove(w)) return false;
        w.abort();
        return true;
    }
    // True (and aborted) when `w` was cancelled before it could start.
    static bool cancelled_before_start(W& w) {
        if (w.phase != W::Phase::cancelled) return false;
        w.abort();
        return true;
    }
    void abort_all() {
        while (!list_.empty()) pop()->abort();
    }

private:
    std::list<std::shared_ptr<W>> list_;
};

// Installed in the operation's cancellation slot. Holds only weak references:
// the slot may outlive both the operation and the primitive.
template <typename State, typename W>
struct CancelHook {
    std::weak_ptr<State> state;
    std::weak_ptr<W> waiter;

    void operator()(asio::cancellation_type_t type) {
        if (type == asio::cancellation_type::none) return;
        auto s = state.lock();
        auto w = waiter.lock();
        if (s && w) s->cancel_wait(*w);
    }
};

// Starts one waiting operation on `state`, which provides
//   void start_wait(std::shared_ptr<Waiter<Value, Extra>>)  - grant, abort or queue
//   void cancel_wait(Waiter<Value, Extra>&)                 - mark or dequeue + abort
// Completes with (error_code, optional<Value>); the value is set on success.
template <typename Value, typename Extra, typename State, typename Token>
auto async_wait(std::shared_ptr<State> state, Extra extra, Token&& token) {
    using W = Waiter<Value, Extra>;
    return asio::async_initiate<Token, void(error_code, std::optional<Value>)>(
        [](auto handler, std::shared_ptr<State> st, Extra ex) {
            using H = std::decay_t<decltype(handler)>;
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto w = std::make_shared<HandlerWaiter<Value, Extra, H>>(std::move(handler), std::move(ex));
            std::shared_ptr<W> base = std::move(w);
            // The hook goes in first so that a cancellation racing the start is
            // seen by start_wait as a cancelled fresh waiter.
            if (slot.is_connected()) slot.template emplace<CancelHook<State, W>>(st, base);
            st->start_wait(std::move(base));
        },
        token, std::move(state), std::move(extra));
}

}  // namespace gf::async::detail
