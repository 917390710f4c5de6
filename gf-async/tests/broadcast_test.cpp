/*
 * Checks a bounded broadcast in which a receiver gets the events sent after it subscribed, in
 * order, or is told how many it lost. Most tests send and read on one thread and compare the
 * outcomes as strings, so values, lags and the close show up in one sequence. Events held by
 * shared pointer let weak pointers show when the broadcast lets go of them. The stress test has
 * one plain thread sending while tasks on eight io threads each keep their own account of what
 * must come next.
 */
#include "gf/async/broadcast.hpp"

#include "async_helpers.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace gf::async {
namespace {

using namespace testing;

using Rx = Broadcast<int>::Receiver;

// Reads what is available without waiting, in a printable form.
std::vector<std::string> drain(Rx& rx) {
    std::vector<std::string> out;
    // An empty result means that the receiver has caught up. Otherwise the variant holds a value,
    // a lag or the close, so one of the three checks matches in each pass.
    while (auto r = rx.try_receive()) {
        if (auto* v = std::get_if<0>(&*r)) out.push_back(std::to_string(*v));
        if (auto* l = std::get_if<Lagged>(&*r)) out.push_back("lagged " + std::to_string(l->skipped));
        if (std::holds_alternative<Closed>(*r)) {
            out.push_back("closed");
            // Reading the close does not use it up, so going on would add "closed" without end.
            break;
        }
    }
    return out;
}

TEST(Broadcast, EveryReceiverSeesEveryEventInOrder) {
    asio::io_context io;
    Broadcast<int> b(64);
    // The capacity of 64 is well above the 20 events sent before anyone reads, so no receiver can
    // lag here.
    std::vector<Rx> rxs;
    for (int i = 0; i < 3; ++i) rxs.push_back(b.subscribe());
    for (int i = 0; i < 20; ++i) EXPECT_EQ(b.send(i), 3u);
    b.close();
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i) expected.push_back(std::to_string(i));
    expected.push_back("closed");
    for (auto& rx : rxs) EXPECT_EQ(drain(rx), expected);
}

TEST(Broadcast, OverrunReceiverIsToldTheExactCountOnceAndResumesAtTheOldest) {
    struct Case {
        std::size_t capacity;
        int read_first;  // events read before the overrun
        int sent;
        std::vector<std::string> expected;
    };
    // The lag is the number of unread events less the capacity. In the case 4, 2, 11 the events 2
    // to 10 are unread, nine in all; the last four, 7 to 10, are kept, so five are reported as
    // skipped.
    const std::vector<Case> cases{
        {4, 0, 10, {"lagged 6", "6", "7", "8", "9"}},
        {4, 0, 4, {"0", "1", "2", "3"}},  // exactly full: nothing lost
        {4, 0, 5, {"lagged 1", "1", "2", "3", "4"}},
        {4, 2, 11, {"lagged 5", "7", "8", "9", "10"}},
        {1, 0, 3, {"lagged 2", "2"}},
        {8192, 0, 8193, {}},  // checked by size below
    };
    for (const auto& c : cases) {
        Broadcast<int> b(c.capacity);
        auto rx = b.subscribe();
        int i = 0;
        for (; i < c.read_first; ++i) b.send(i);
        // These reads must yield plain values, so read_first may not exceed the capacity;
        // otherwise the first of them would return a lag and the later numbers would shift.
        for (int k = 0; k < c.read_first; ++k) rx.try_receive();
        for (; i < c.sent; ++i) b.send(i);
        auto got = drain(rx);
        if (c.capacity == 8192) {
            // Event 0 is the one lost, so there is one lag entry and then the 8192 values from 1
            // to 8192. The size is asserted because the checks below index into the result.
            ASSERT_EQ(got.size(), 8193u);
            EXPECT_EQ(got.front(), "lagged 1");
            EXPECT_EQ(got[1], "1");
            EXPECT_EQ(got.back(), "8192");
        } else {
            EXPECT_EQ(got, c.expected) << "capacity " << c.capacity << ", sent " << c.sent;
        }
        // Caught up now: nothing more until the next send, and no second lag.
        EXPECT_EQ(rx.try_receive(), std::nullopt);
        b.send(100);
        EXPECT_EQ(drain(rx), (std::vector<std::string>{"100"}));
    }
}

// Reading many at once keeps the order, stops at `max`, and leaves a lag
// or the close to try_receive, which tells them exactly as before.
TEST(Broadcast, ManyAtOnceKeepsOrderAndLeavesLagAndCloseToTryReceive) {
    Broadcast<std::shared_ptr<int>> b(4);
    auto rx = b.subscribe();
    std::vector<std::shared_ptr<int>> got;
    EXPECT_EQ(rx.try_receive_many(got, 10), 0u) << "nothing sent yet";
    std::weak_ptr<int> first;
    for (int i = 0; i < 3; ++i) {
        auto v = std::make_shared<int>(i);
        if (i == 0) first = v;
        b.send(std::move(v));
    }
    // Three events are waiting: the first call stops at its limit of two, the second finds only
    // one although it may take ten. Both append to got, which ends up with three.
    EXPECT_EQ(rx.try_receive_many(got, 2), 2u);
    EXPECT_EQ(rx.try_receive_many(got, 10), 1u);
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(*got[static_cast<std::size_t>(i)], i);
    // Drops the test's own references, so that expired() below depends on the broadcast alone.
    got.clear();
    EXPECT_TRUE(first.expired()) << "read events are released by the broadcast";

    // Seven events, 3 to 9, go into four places. The oldest three are lost, which gives the lag of
    // 3 and leaves 6 to 9 to read.
    for (int i = 3; i < 10; ++i) b.send(std::make_shared<int>(i));
    EXPECT_EQ(rx.try_receive_many(got, 10), 0u) << "an overrun is for try_receive to tell";
    auto lag = rx.try_receive();
    ASSERT_TRUE(lag);
    EXPECT_EQ(std::get<Lagged>(*lag).skipped, 3u);
    EXPECT_EQ(rx.try_receive_many(got, 10), 4u);
    EXPECT_EQ(*got.front(), 6);
    EXPECT_EQ(*got.back(), 9);
    b.close();
    // Zero stands for nothing to read, a lag and the close alike, so a caller has to ask
    // try_receive which of them it is.
    EXPECT_EQ(rx.try_receive_many(got, 10), 0u);
    auto closed = rx.try_receive();
    ASSERT_TRUE(closed);
    EXPECT_TRUE(std::holds_alternative<Closed>(*closed));
}

TEST(Broadcast, SubscribeSeesOnlyLaterEvents) {
    // The starting point is set by subscribing and not by the first read: early joins after 1 and
    // late after 2, and both read only when 3 is already in.
    Broadcast<int> b(8);
    EXPECT_EQ(b.send(1), 0u) << "no receivers yet";
    auto early = b.subscribe();
    b.send(2);
    auto late = b.subscribe();
    b.send(3);
    EXPECT_EQ(drain(early), (std::vector<std::string>{"2", "3"}));
    EXPECT_EQ(drain(late), (std::vector<std::string>{"3"}));
}

TEST(Broadcast, ClosedAfterEverythingSentBeforeCloseWasRead) {
    asio::io_context io;
    Broadcast<int> b(8);
    auto rx = b.subscribe();
    b.send(1);
    b.close();
    EXPECT_EQ(b.send(2), 0u) << "a send after close is dropped";
    gf::test::run_async(io, [](Rx& rx) -> asio::awaitable<void> {
        auto op1 = rx.receive();
        auto first = co_await std::move(op1);
        EXPECT_EQ(first, Received<int>(1));
        // Two rounds show that the close stays: the second receive returns as well, instead of
        // waiting for an event that cannot come.
        for (int i = 0; i < 2; ++i) {
            auto op = rx.receive();
            auto r = co_await std::move(op);
            EXPECT_TRUE(std::holds_alternative<Closed>(r));
        }
    }(rx));
    auto after = b.subscribe();
    EXPECT_EQ(drain(after), (std::vector<std::string>{"closed"}));
}

// Events are released once no receiver can read them any more: at once
// without receivers, after the slowest receiver, or when it goes away.
TEST(Broadcast, EventsNoReceiverCanReadAreReleased) {
    // Few enough events are sent to stay below the capacity, so a release seen here comes from a
    // read or a departing receiver, not from an event being pushed out.
    Broadcast<std::shared_ptr<int>> b(8);
    std::weak_ptr<int> unseen;
    {
        auto v = std::make_shared<int>(1);
        // The weak pointer watches the event without keeping it alive, and the move below leaves
        // the test with no strong reference of its own.
        unseen = v;
        b.send(std::move(v));
    }
    EXPECT_TRUE(unseen.expired());

    auto fast = b.subscribe();
    auto slow = b.subscribe();
    std::weak_ptr<int> held;
    {
        auto v = std::make_shared<int>(2);
        held = v;
        b.send(std::move(v));
    }
    { auto r = fast.try_receive(); ASSERT_TRUE(r); }
    EXPECT_FALSE(held.expired());  // the slow receiver has not read it
    { auto r = slow.try_receive(); ASSERT_TRUE(r); }
    EXPECT_TRUE(held.expired());

    {
        auto v = std::make_shared<int>(3);
        held = v;
        b.send(std::move(v));
    }
    { auto r = fast.try_receive(); ASSERT_TRUE(r); }
    { Broadcast<std::shared_ptr<int>>::Receiver gone = std::move(slow); }
    // Only slow still had event 3 to read. Moving it into a local that dies at once takes away the
    // last possible reader.
    EXPECT_TRUE(held.expired());
    EXPECT_FALSE(fast.try_receive());
}

TEST(Broadcast, ReceiverCountFollowsSubscribeMoveAndDrop) {
    Broadcast<int> b(4);
    EXPECT_EQ(b.receiver_count(), 0u);
    auto a = b.subscribe();
    std::optional<Rx> c(b.subscribe());
    EXPECT_EQ(b.receiver_count(), 2u);
    Rx moved = std::move(a);
    EXPECT_EQ(b.receiver_count(), 2u);
    // For a moment three are subscribed: moved, c and assigned. The assignment gives up the
    // subscription made here and takes over the one from moved, which leaves two.
    Rx assigned = b.subscribe();
    assigned = std::move(moved);  // the receiver assigned over is dropped
    EXPECT_EQ(b.receiver_count(), 2u);
    c.reset();
    EXPECT_EQ(b.receiver_count(), 1u);
    EXPECT_EQ(b.send(1), 1u);
}

TEST(Broadcast, WaitingReceiversWakeAndACancelledReceiveLosesNoEvent) {
    asio::io_context io;
    Broadcast<int> b(8);
    auto rx = b.subscribe();
    auto other = b.subscribe();
    gf::test::run_async(io, [](Broadcast<int>& b, Rx& rx, Rx& other) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto timed = with_timeout(rx.receive(), 20ms);
        auto gave_up = co_await std::move(timed);
        EXPECT_FALSE(gave_up);

        std::optional<Received<int>> seen;
        // The references are passed as parameters because the closure is a temporary that is gone
        // after this statement. Parameters live on in the coroutine frame; captures would not.
        asio::co_spawn(ex, [](Rx& other, std::optional<Received<int>>& seen) -> asio::awaitable<void> {
            auto op = other.receive();
            seen = co_await std::move(op);
        }(other, seen), asio::detached);
        // Lets the spawned receive reach its wait, so that the send below has to wake it rather
        // than find it not yet started.
        co_await settle();
        EXPECT_FALSE(seen);
        b.send(1);
        b.send(2);
        co_await settle();
        EXPECT_EQ(seen, Received<int>(1));
        // The receive that timed out must not have moved this receiver's position, so it still
        // reads 1 here and 2 in the drain after the run.
        auto op = rx.receive();
        auto first = co_await std::move(op);
        EXPECT_EQ(first, Received<int>(1)) << "the cancelled receive took nothing";
    }(b, rx, other));
    EXPECT_EQ(drain(rx), (std::vector<std::string>{"2"}));
}

// One sender on a foreign thread, many receivers on many io threads. Every
// receiver must account for every event exactly: each value is the one it
// expected next, and a lag skips exactly the number it reports.
asio::awaitable<void> follow(Broadcast<long>::Receiver rx, long total, std::atomic<long>& mistakes, std::atomic<long>& lags,
                             Countdown& done) {
    // The number the next value must have. After reading 4 it is 5; a lag of 3 makes it 8, and any
    // other value after that is a mistake.
    long expected = 0;
    for (;;) {
        auto op = rx.receive();
        auto r = co_await std::move(op);
        if (auto* v = std::get_if<0>(&r)) {
            if (*v != expected) ++mistakes;
            // Continues from the value received, so that one gap counts once and not again for
            // each later event.
            expected = *v + 1;
        } else if (auto* l = std::get_if<Lagged>(&r)) {
            ++lags;
            expected += static_cast<long>(l->skipped);
        } else {
            break;
        }
        // Goes round the loop once in a while, which gives the sender time to get ahead of this
        // receiver.
        if (expected % 97 == 0) co_await settle(1);
    }
    // Catches events missing at the end, after which no value comes to reveal the gap: 20000
    // events, 0 to 19999, must leave 20000 here.
    if (expected != total) ++mistakes;
    done.arrive();
}

void run_fanout(std::size_t capacity, int receivers, long total, std::atomic<long>& mistakes,
                std::atomic<long>& lags) {
    asio::io_context io;
    Broadcast<long> b(capacity);
    Countdown done(receivers);
    std::vector<Broadcast<long>::Receiver> rxs;
    // All subscribe before the sender starts. A later one would miss the first events, while
    // follow() counts from 0.
    for (int i = 0; i < receivers; ++i) rxs.push_back(b.subscribe());
    auto sender = std::thread([&b, total] {
        for (long i = 0; i < total; ++i) {
            b.send(i);
            if (i % 512 == 0) std::this_thread::yield();
        }
        // The close is what ends the loop in follow(); without it the receivers would wait on
        // after the last event.
        b.close();
    });
    gf::test::run_async(
        io,
        [](std::vector<Broadcast<long>::Receiver>& rxs, long total, std::atomic<long>& mistakes,
           std::atomic<long>& lags, Countdown& done) -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            for (auto& rx : rxs) spawn(ex, follow(std::move(rx), total, mistakes, lags, done));
            co_await done.wait();
        }(rxs, total, mistakes, lags, done),
        8);
    // The thread refers to b and must be joined before both go out of scope; destroying a joinable
    // std::thread ends the program.
    sender.join();
}

TEST(Broadcast, StressReceiversAccountForEveryEvent) {
    std::atomic<long> mistakes{0}, lags{0};
    run_fanout(8192, 16, 20000, mistakes, lags);
    EXPECT_EQ(mistakes.load(), 0);
    // Four places against 20000 events make overruns likely, but their number depends on timing,
    // so the lags are counted and not checked.
    std::atomic<long> small_mistakes{0}, small_lags{0};
    run_fanout(4, 16, 20000, small_mistakes, small_lags);
    EXPECT_EQ(small_mistakes.load(), 0);
}

}  // namespace
}  // namespace gf::async
