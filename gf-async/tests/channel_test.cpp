/*
 * Checks a bounded channel that hands each value to one receiver: order, waiting at capacity,
 * closing, cancellation and direct handover at capacity zero. The tests spawn small sender and
 * receiver tasks that write their outcome into vectors, and call settle() so that these tasks
 * reach their wait before the next step. That makes the order of waiters, and so the expected
 * result, certain. A stress test then runs producers and consumers on eight threads, and the last
 * test destroys a loop whose suspended tasks close the channel they share.
 */
#include "gf/async/channel.hpp"

#include "async_helpers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <numeric>
#include <memory>
#include <vector>

namespace gf::async {
namespace {

using namespace testing;

// Notes the value only once its send has succeeded, so the vector tells which senders got through
// and in what order. It refers to the channel and the vector, which must both outlive the task.
asio::awaitable<void> send_and_record(Channel<int>& ch, int v, std::vector<int>& sent) {
    auto op = ch.send(v);
    bool ok = co_await std::move(op);
    if (ok) sent.push_back(v);
}

// Notes an empty result too, so a receiver released by a close leaves an entry while one still
// waiting leaves none.
asio::awaitable<void> receive_into(Channel<int>& ch, std::vector<std::optional<int>>& got) {
    auto op = ch.receive();
    auto op_value = co_await std::move(op);
    got.push_back(op_value);
}

TEST(Channel, SendWaitsAtCapacityAndValuesKeepTheirOrder) {
    asio::io_context io;
    Channel<int> ch(2);
    std::vector<int> sent;
    gf::test::run_async(io, [](Channel<int>& ch, std::vector<int>& sent) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        int a = 1, b = 2, c = 3;
        EXPECT_TRUE(ch.try_send(a));
        EXPECT_TRUE(ch.try_send(b));
        EXPECT_FALSE(ch.try_send(c));
        EXPECT_EQ(ch.size(), 2u);
        spawn(ex, send_and_record(ch, 3, sent));
        // Without this pause between the two spawns, nothing here would make sure that 3 is queued
        // ahead of 4.
        co_await settle();
        spawn(ex, send_and_record(ch, 4, sent));
        co_await settle();
        EXPECT_TRUE(sent.empty()) << "both senders wait while the channel is full";

        std::vector<int> out;
        for (int i = 0; i < 4; ++i) {
            auto op = ch.receive();
            auto v = co_await std::move(op);
            // The -1 makes an unexpected close show up as a wrong entry in the comparison below.
            out.push_back(v.value_or(-1));
            // Each receive makes room for a waiting sender; this lets that sender resume and note
            // its value before the next receive.
            co_await settle();
        }
        EXPECT_EQ(out, (std::vector<int>{1, 2, 3, 4}));
        EXPECT_EQ(sent, (std::vector<int>{3, 4}));
        EXPECT_EQ(ch.size(), 0u);
        EXPECT_EQ(ch.try_receive(), std::nullopt);
    }(ch, sent));
}

TEST(Channel, FailedTrySendLeavesTheValueWithTheCaller) {
    // A moved-from unique_ptr is null, which shows who owns the value after each call: first is
    // taken, second is refused because the channel is full and third because it is closed.
    Channel<std::unique_ptr<int>> ch(1);
    auto first = std::make_unique<int>(1);
    auto second = std::make_unique<int>(2);
    EXPECT_TRUE(ch.try_send(first));
    EXPECT_FALSE(first);
    EXPECT_FALSE(ch.try_send(second));
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, 2);
    ch.close();
    auto third = std::make_unique<int>(3);
    EXPECT_FALSE(ch.try_send(third));
    EXPECT_TRUE(third);
}

TEST(Channel, CloseDrainsWhatIsQueuedThenGivesNullopt) {
    asio::io_context io;
    Channel<int> ch(4);
    gf::test::run_async(io, [](Channel<int>& ch) -> asio::awaitable<void> {
        auto s1 = ch.send(1);
        auto s2 = ch.send(2);
        co_await std::move(s1);
        co_await std::move(s2);
        ch.close();
        EXPECT_TRUE(ch.is_closed());
        auto late = ch.send(3);
        auto late_ok = co_await std::move(late);
        EXPECT_FALSE(late_ok) << "send on a closed channel";
        std::vector<std::optional<int>> got;
        // Four receives for two values show that the empty result repeats and is not given just
        // once.
        for (int i = 0; i < 4; ++i) {
            auto op = ch.receive();
            auto op_value = co_await std::move(op);
            got.push_back(op_value);
        }
        EXPECT_EQ(got, (std::vector<std::optional<int>>{1, 2, std::nullopt, std::nullopt}));
    }(ch));
}

TEST(Channel, CloseReleasesWaitingSendersAndReceivers) {
    asio::io_context io;
    gf::test::run_async(io, []() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Receivers waiting on an empty channel: the reply-channel case where
        // the request table is emptied and every waiter must learn it.
        Channel<int> empty(1);
        std::vector<std::optional<int>> got;
        // Three receivers share one close, so waking only the first of them would leave got with a
        // single entry.
        for (int i = 0; i < 3; ++i) spawn(ex, receive_into(empty, got));
        co_await settle();
        EXPECT_TRUE(got.empty());
        empty.close();
        co_await settle();
        EXPECT_EQ(got, (std::vector<std::optional<int>>(3, std::nullopt)));

        // Senders waiting on a full channel fail; the buffered value still drains.
        Channel<int> full(1);
        int v = 1;
        full.try_send(v);
        std::vector<int> sent;
        spawn(ex, send_and_record(full, 2, sent));
        co_await settle();
        full.close();
        co_await settle();
        EXPECT_TRUE(sent.empty());
        EXPECT_EQ(full.try_receive(), 1);
        // The value 2 of the sender that failed must not have slipped into the place freed by the
        // line above.
        EXPECT_EQ(full.try_receive(), std::nullopt);
    }());
}

TEST(Channel, CancelledReceiverLeavesAndTheNextOneGetsTheValue) {
    asio::io_context io;
    Channel<int> ch(1);
    gf::test::run_async(io, [](Channel<int>& ch) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto timed = with_timeout(ch.receive(), 20ms);
        auto gave_up = co_await std::move(timed);
        EXPECT_FALSE(gave_up);

        asio::cancellation_signal cancel;
        std::vector<std::optional<int>> first, second;
        // Started with co_spawn directly because the spawn() helper has no way to attach a
        // cancellation slot. The signal is declared in this frame and has to stay there while the
        // task may still use its slot.
        asio::co_spawn(ex, receive_into(ch, first), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
        // Puts the receiver to be cancelled ahead of the second one. In the other order the value
        // would reach the second in any case and the test would prove nothing.
        co_await settle();
        spawn(ex, receive_into(ch, second));
        co_await settle();
        cancel.emit(asio::cancellation_type::terminal);
        co_await settle();
        auto s = ch.send(9);
        co_await std::move(s);
        co_await settle();
        EXPECT_TRUE(first.empty());
        EXPECT_EQ(second, (std::vector<std::optional<int>>{9}));
    }(ch));
}

TEST(Channel, CancelledSenderDropsItsValueOnly) {
    asio::io_context io;
    Channel<int> ch(1);
    gf::test::run_async(io, [](Channel<int>& ch) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        int v = 1;
        ch.try_send(v);
        std::vector<int> sent;
        asio::cancellation_signal cancel;
        asio::co_spawn(ex, send_and_record(ch, 2, sent), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
        co_await settle();
        spawn(ex, send_and_record(ch, 3, sent));
        co_await settle();
        // By now 1 is buffered and the senders of 2 and 3 wait in that order. Cancelling the first
        // must take its value along, so the receives below give 1 and then 3.
        cancel.emit(asio::cancellation_type::terminal);
        co_await settle();
        std::vector<std::optional<int>> got;
        for (int i = 0; i < 2; ++i) {
            auto op = ch.receive();
            auto op_value = co_await std::move(op);
            got.push_back(op_value);
            co_await settle();
        }
        EXPECT_EQ(got, (std::vector<std::optional<int>>{1, 3}));
        EXPECT_EQ(sent, (std::vector<int>{3}));
        EXPECT_EQ(ch.try_receive(), std::nullopt);
    }(ch));
}

TEST(Channel, ZeroCapacityHandsOverOnlyToAReceiver) {
    asio::io_context io;
    Channel<int> ch(0);
    gf::test::run_async(io, [](Channel<int>& ch) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        int v = 1;
        EXPECT_FALSE(ch.try_send(v)) << "nobody is receiving";
        std::vector<int> sent;
        spawn(ex, send_and_record(ch, 5, sent));
        co_await settle();
        EXPECT_TRUE(sent.empty());
        auto op = ch.receive();
        auto got = co_await std::move(op);
        EXPECT_EQ(got, 5);
        // The receiver can have its value before the sender has run again, so the sender gets time
        // to note its success.
        co_await settle();
        EXPECT_EQ(sent, (std::vector<int>{5}));

        std::vector<std::optional<int>> received;
        spawn(ex, receive_into(ch, received));
        co_await settle();
        EXPECT_TRUE(ch.try_send(v)) << "a waiting receiver takes it directly";
        co_await settle();
        EXPECT_EQ(received, (std::vector<std::optional<int>>{1}));
    }(ch));
}

// Producers and consumers on many threads with a small buffer: nothing lost,
// nothing duplicated, and each producer's values arrive in its own order.
struct Tally {
    std::mutex mu;
    std::map<int, std::vector<int>> by_producer;
    long received = 0;
    bool out_of_order = false;
};

asio::awaitable<void> producer(Channel<std::pair<int, int>>& ch, int id, int count, Countdown& done) {
    for (int i = 0; i < count; ++i) {
        auto op = ch.send({id, i});
        bool ok = co_await std::move(op);
        EXPECT_TRUE(ok);
    }
    done.arrive();
}

asio::awaitable<void> consumer(Channel<std::pair<int, int>>& ch, Tally& t, Countdown& done) {
    // Kept per consumer, since only one consumer's own view of a producer is sure to rise. Two
    // consumers may note their values in either order.
    std::map<int, int> last;
    for (;;) {
        auto op = ch.receive();
        auto v = co_await std::move(op);
        if (!v) break;
        auto [id, seq] = *v;
        // Gaps are fine, as other consumers take values too: 3, 7, 8 passes. A repeated 7 or a
        // step back to 3 is flagged, and the equal case catches a duplicate.
        if (last.contains(id) && last[id] >= seq) {
            std::lock_guard lk(t.mu);
            t.out_of_order = true;
        }
        last[id] = seq;
        // The guard inside the branch above is gone by now. If it were still held, this would lock
        // a std::mutex twice on one thread.
        std::lock_guard lk(t.mu);
        t.by_producer[id].push_back(seq);
        ++t.received;
    }
    done.arrive();
}

TEST(Channel, StressManyProducersAndConsumersLoseNothing) {
    asio::io_context io;
    Channel<std::pair<int, int>> ch(16);
    Tally tally;
    constexpr int producers = 6, consumers = 5, count = 2000;
    Countdown produced(producers), consumed(consumers);
    gf::test::run_async(
        io,
        [](Channel<std::pair<int, int>>& ch, Tally& tally, Countdown& produced, Countdown& consumed) -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            for (int i = 0; i < consumers; ++i) spawn(ex, consumer(ch, tally, consumed));
            for (int i = 0; i < producers; ++i) spawn(ex, producer(ch, i, count, produced));
            co_await produced.wait();
            // Closing earlier would make the remaining sends fail their check. Closing has to come
            // before the wait for the consumers, as they stop only when a receive comes back
            // empty.
            ch.close();
            co_await consumed.wait();
        }(ch, tally, produced, consumed),
        8);
    EXPECT_EQ(tally.received, long{producers} * count);
    EXPECT_FALSE(tally.out_of_order);
    for (auto& [id, seqs] : tally.by_producer) {
        // Consumers append in whatever order they get the lock, so the numbers are sorted first.
        // Equality with 0 to 1999 then rules out both a loss and a duplicate.
        std::sort(seqs.begin(), seqs.end());
        std::vector<int> expected(count);
        std::iota(expected.begin(), expected.end(), 0);
        EXPECT_EQ(seqs, expected) << "producer " << id;
    }
}

}  // namespace
}  // namespace gf::async

namespace gf::async {
namespace {

// Closes the channel when the owning coroutine frame goes away, whether the task ended or was
// destroyed while suspended. Its own shared pointer keeps the channel alive for that call.
struct CloseOnExit {
    std::shared_ptr<Channel<int>> ch;
    ~CloseOnExit() { ch->close(); }
};

asio::awaitable<void> wait_for_value(std::shared_ptr<Channel<int>> ch) {
    CloseOnExit closer{ch};
    auto op = ch->receive();
    co_await std::move(op);
}

asio::awaitable<void> keep_yielding(std::shared_ptr<Channel<int>> ch) {
    CloseOnExit closer{ch};
    // Far more hops than the few handlers the test runs, so this task is still suspended when the
    // loop is destroyed.
    for (int i = 0; i < 1000; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// An executor torn down with tasks still suspended destroys their frames
// inline. A frame whose cleanup closes a channel wakes the other task waiting
// on it, and that task's frame, destroyed in turn, closes the same channel
// again: the first close must not still hold the channel's lock by then.
TEST(Channel, TeardownWithTasksClosingTheSameChannelDoesNotDeadlock) {
    // The teardown runs on a thread of its own, so that this one can notice when it gets stuck.
    auto done = std::async(std::launch::async, [] {
        auto io = std::make_unique<asio::io_context>();
        auto ch = std::make_shared<Channel<int>>(1);
        {
            // Gone before the loop: a strand handle outliving it frees into
            // the loop's destroyed strand service.
            auto strand = asio::make_strand(*io);
            asio::co_spawn(strand, wait_for_value(ch), asio::detached);
            asio::co_spawn(strand, keep_yielding(ch), asio::detached);
        }
        for (int i = 0; i < 4; ++i) io->run_one();
        // Destroys the suspended frames, and with them their closers, on this thread. The local ch
        // outlives the loop, so its state can still be read below.
        io.reset();
        return ch->is_closed();
    });
    // A future from std::async also waits in its destructor, so merely failing the test here would
    // hang as well.
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        std::fprintf(stderr, "teardown deadlocked\n");
        std::_Exit(1);  // the stuck thread cannot be joined
    }
    EXPECT_TRUE(done.get());
}

}  // namespace
}  // namespace gf::async
