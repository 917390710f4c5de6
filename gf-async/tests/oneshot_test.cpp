/*
 * Tests a channel that carries a single value from a sender to a receiver, where the receive
 * yields an optional that is empty if the sender vanished without sending. The cases vary which
 * side acts first: send before receive, receive before send, either end dropped, a receive
 * cancelled by timeout, and a send from another thread. Ends are dropped by moving them into a
 * short-lived object, so the moved-from variable left behind must not count as a live end.
 */
#include "gf/async/oneshot.hpp"

#include "async_helpers.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace gf::async {
namespace {

using namespace testing;

TEST(Oneshot, DeliversTheValueSentBeforeOrAfterTheReceiveStarts) {
    asio::io_context io;
    gf::test::run_async(io, []() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        {
            auto [tx, rx] = oneshot<std::unique_ptr<int>>();
            // A unique_ptr cannot be copied, so this also shows that the value travels by moves
            // alone. The refused second send must not replace the stored 7.
            EXPECT_TRUE(tx.send(std::make_unique<int>(7)));
            EXPECT_FALSE(tx.send(std::make_unique<int>(8))) << "only the first send counts";
            auto op = rx.receive();
            auto v = co_await std::move(op);
            EXPECT_TRUE(v && *v && **v == 7);
        }
        {
            auto [tx, rx] = oneshot<int>();
            std::optional<int> got;
            // The receiver is passed as a parameter and not captured, because parameters live in
            // the coroutine frame while the lambda object is gone after this statement. The
            // reference to got stays valid since this block waits for the result.
            asio::co_spawn(ex, [](OneshotReceiver<int> rx, std::optional<int>& got) -> asio::awaitable<void> {
                auto op = rx.receive();
                got = co_await std::move(op);
            }(std::move(rx), got), asio::detached);
            co_await settle();
            EXPECT_FALSE(got);
            EXPECT_TRUE(tx.send(42));
            co_await settle();
            EXPECT_EQ(got, 42);
        }
    }());
}

TEST(Oneshot, SenderDroppedWithoutSendingGivesNullopt) {
    asio::io_context io;
    gf::test::run_async(io, []() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Dropped before the receive starts.
        {
            auto [tx, rx] = oneshot<int>();
            { auto gone = std::move(tx); }
            // The sender died with gone at the closing brace above, so this receive finds the
            // channel already closed and does not suspend forever.
            auto op = rx.receive();
            auto op_result = co_await std::move(op);
            EXPECT_EQ(op_result, std::nullopt);
        }
        // Dropped while the receive waits.
        {
            auto [tx, rx] = oneshot<int>();
            // Heap ownership lets the test choose the moment of the drop, once the receive is
            // known to be waiting.
            auto sender = std::make_unique<OneshotSender<int>>(std::move(tx));
            bool finished = false;
            // Starts with a value so that the final nullopt can only have come from the receive,
            // not from a variable that was never written.
            std::optional<int> got = 1;
            asio::co_spawn(ex, [](OneshotReceiver<int> rx, std::optional<int>& got, bool& finished) -> asio::awaitable<void> {
                auto op = rx.receive();
                got = co_await std::move(op);
                finished = true;
            }(std::move(rx), got, finished), asio::detached);
            co_await settle();
            EXPECT_FALSE(finished);
            sender.reset();
            co_await settle();
            EXPECT_TRUE(finished);
            EXPECT_EQ(got, std::nullopt);
        }
    }());
}

TEST(Oneshot, SendFailsOnceTheReceiverIsGone) {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1));
}

TEST(Oneshot, CancelledReceiveLeavesTheValueForTheNextReceive) {
    asio::io_context io;
    gf::test::run_async(io, []() -> asio::awaitable<void> {
        auto [tx, rx] = oneshot<int>();
        // The timeout cancels one receive operation but leaves rx itself alive, so the send below
        // is still accepted and a new receive can pick up the 5.
        auto first = with_timeout(rx.receive(), 20ms);
        auto first_result = co_await std::move(first);
        EXPECT_EQ(first_result, std::nullopt);
        EXPECT_TRUE(tx.send(5)) << "the receiver is still alive";
        auto second = guarded(rx.receive());
        auto second_result = co_await std::move(second);
        EXPECT_EQ(second_result, 5);
    }());
}

TEST(Oneshot, ValueCrossesThreads) {
    for (int round = 0; round < 50; ++round) {
        asio::io_context io;
        auto [tx, rx] = oneshot<int>();
        // The sender moves into the thread, which thereby owns it. Delays grow from 0 to 980
        // microseconds, so the send can land before or after the receive begins.
        std::thread sender([tx = std::move(tx), round]() mutable {
            std::this_thread::sleep_for(std::chrono::microseconds(round * 20));
            tx.send(round);
        });
        auto got = gf::test::run_async(
            io,
            [](OneshotReceiver<int> rx) -> asio::awaitable<std::optional<int>> {
                auto op = guarded(rx.receive());
                auto v = co_await std::move(op);
                co_return v;
            }(std::move(rx)),
            2);
        // The thread has to finish before its object is destroyed at the end of the round.
        sender.join();
        // Each round sends its own number, so a value from another round would be noticed.
        EXPECT_EQ(got, round);
    }
}

}  // namespace
}  // namespace gf::async
