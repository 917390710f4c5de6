/*
 * Runs the server's accept loop: it waits for the listening socket or the stop signal, accepts a
 * client and spawns serve_http1 for it on its own executor. The loop and the connections share a
 * Drain, which counts what is open; a connection is counted before its coroutine starts and
 * uncounted when that ends, whatever the cause. Accept errors lead to a retry at once, a pause, or
 * the end of the loop. After the loop the acceptor is closed, and serve() returns only when the
 * count has reached zero.
 */
#include "http/server.hpp"

#include "http/body_budget.hpp"
#include "http/connection.hpp"
#include "http/memory_return.hpp"

#include "core/environment.hpp"

#include "gf/log/log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <charconv>

namespace gf::http {

using namespace boost::asio::experimental::awaitable_operators;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr const char* log_target = "Gleanfold::http";

// Counts open connections; the last one to close after the acceptor is gone
// wakes serve().
// Once this many connections have closed since the last peak, the memory
// they held is handed back: a burst of clients would otherwise leave the
// process at its peak size for good.
constexpr std::size_t burst_connections = 256;

// Shared by serve() and the completion handler of each connection, which may run on different
// threads, hence the atomics. The channel holds one message, so a wake-up sent before serve()
// begins to receive is kept.
struct Drain {
    explicit Drain(const asio::any_io_executor& ex) : exec(ex), last_closed(ex, 1) {}
    asio::any_io_executor exec;
    std::atomic<std::size_t> open{0};
    std::atomic<std::size_t> peak{0};
    std::atomic<bool> closing{false};
    asio::experimental::concurrent_channel<void(error_code)> last_closed;
    // Every close frees a descriptor that a paused accept may use.
    async::Notifier closed;

    void connection_started() {
        std::size_t now = open.fetch_add(1) + 1;
        std::size_t high = peak.load();
        // A failed exchange reloads high, so the loop also ends once another thread has stored a
        // peak at least as large.
        while (now > high && !peak.compare_exchange_weak(high, now)) {
        }
    }
    void connection_ended() {
        std::size_t left = open.fetch_sub(1) - 1;
        // serve() stores closing and then reads open; here open drops first and closing is read
        // after. In that order at least one side sees the other's change, so the last close cannot
        // go unnoticed.
        if (left == 0 && closing.load()) last_closed.try_send(error_code{});
        std::size_t high = peak.load();
        // With a peak of 300, the close that leaves 44 open reaches the mark of 256, and the peak
        // drops to 44 for the next round. The exchange lets only one of several racing closers ask
        // for the memory return.
        if (high >= left + burst_connections && peak.compare_exchange_strong(high, left))
            return_freed_memory_soon(exec);
        closed.notify_all();
    }
};

// Out of descriptors, accept fails the same way as long as nothing closes;
// retrying at once would spin and flood the log.
struct AcceptPause {
    static constexpr auto log_every = std::chrono::seconds(10);
    static constexpr auto longest = std::chrono::seconds(1);
    std::chrono::steady_clock::duration wait = std::chrono::milliseconds(10);
    std::optional<std::chrono::steady_clock::time_point> logged;
    std::uint64_t failures = 0;

    // The first failure is logged at once; later ones are only counted until ten seconds have
    // passed since the last log line, and the next line carries their number.
    void failed(int err) {
        ++failures;
        auto now = std::chrono::steady_clock::now();
        if (logged && now - *logged < log_every) return;
        log::warn(log_target, "accept failed; retrying",
                  {{"error", error_code(err, boost::system::system_category()).message()}, {"failures", failures}});
        logged = now;
        failures = 0;
    }
    void accepted() { wait = std::chrono::milliseconds(10); }
    // Gives 10 ms, then 20, 40 and so on to 640, then 1 s each time, until accepted() sets it
    // back.
    std::chrono::steady_clock::duration next() {
        auto w = wait;
        wait = std::min<std::chrono::steady_clock::duration>(wait * 2, longest);
        return w;
    }
};

// The whole text must be a positive decimal number: "0", "-5", "10ms" or a value too large for
// long long counts as unset, so the caller keeps its default.
std::optional<std::chrono::milliseconds> env_millis(const char* name) {
    auto text = core::env_text(name);
    if (!text) return std::nullopt;
    long long v = 0;
    auto r = std::from_chars(text->data(), text->data() + text->size(), v);
    if (r.ec != std::errc{} || r.ptr != text->data() + text->size() || v <= 0) return std::nullopt;
    return std::chrono::milliseconds(v);
}

// These concern one incoming connection or the network, not the listening socket: Linux accept
// also reports network errors already pending on the new connection. EAGAIN means that no
// connection was left to take after the wait.
bool transient_accept_error(int err) {
    switch (err) {
        case EAGAIN:
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

bool resource_exhausted(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

}  // namespace

ServeOptions serve_options_from_environment() {
    ServeOptions o;
    if (auto head = env_millis("GF_TEST_HEAD_TIMEOUT_MS")) o.head_timeout = *head;
    if (auto idle = env_millis("GF_TEST_IDLE_TIMEOUT_MS")) o.idle_timeout = *idle;
    return o;
}

asio::awaitable<std::expected<void, std::string>> serve(tcp::acceptor& acceptor, std::shared_ptr<const Application> app,
                                                         std::shared_ptr<async::LatchedNotifier> stop) {
    auto op = serve(acceptor, std::move(app), std::move(stop), serve_options_from_environment());
    auto result = co_await std::move(op);
    co_return result;
}

asio::awaitable<std::expected<void, std::string>> serve(tcp::acceptor& acceptor, std::shared_ptr<const Application> app,
                                                         std::shared_ptr<async::LatchedNotifier> stop,
                                                         ServeOptions options) {
    keep_large_blocks_returnable();
    auto exec = co_await asio::this_coro::executor;
    auto drain = std::make_shared<Drain>(exec);
    std::expected<void, std::string> outcome;
    AcceptPause pause;
    // Handed out in turn rather than by a hash of the peer's port: a few
    // long-lived connections spread evenly.
    if (!options.body_budget) options.body_budget = std::make_shared<BodyBudget>(options.server_body_budget);
    // The accounts are made before the loop, so that the copies of options given to the
    // connections all point at the same ones.
    if (!options.header_budget)
        options.header_budget = std::make_shared<BodyBudget>(BodyBudget::Limits{.capacity = options.server_header_budget,
                                                                                 .floor = 0,
                                                                                 .floor_reserve = 0});
    if (!options.head_budget)
        options.head_budget = std::make_shared<BodyBudget>(BodyBudget::Limits{.capacity = options.server_head_budget,
                                                                               .floor = 0,
                                                                               .floor_reserve = 0});
    const std::vector<asio::any_io_executor> loops = std::move(options.connection_executors);
    options.connection_executors.clear();
    std::size_t next_loop = 0;

    // Non-blocking for accept4 below; close-on-exec so that no child (the
    // worker, a restarted instance) holds the port.
    error_code ec;
    acceptor.non_blocking(true, ec);
    if (!ec && ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC) != 0)
        ec = error_code(errno, boost::system::system_category());
    if (ec) co_return std::unexpected("cannot set up the listening socket: " + ec.message());

    while (!stop->is_set()) {
        // as_tuple turns a failed wait into a value. Had it thrown, || would count that branch as
        // unsuccessful and go on waiting for stop.
        auto waiting = acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                       stop->wait();
        auto woke = co_await std::move(waiting);
        if (woke.index() == 1) break;
        auto [wec] = std::get<0>(woke);
        if (wec) {
            if (wec != asio::error::operation_aborted) outcome = std::unexpected(wec.message());
            break;
        }
        // accept4 gives the descriptor close-on-exec from its first moment,
        // so a child started on another thread never inherits it.
        int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            int err = errno;
            if (transient_accept_error(err)) continue;
            if (resource_exhausted(err)) {
                pause.failed(err);
                asio::steady_timer later(exec, pause.next());
                // Whichever comes first ends the pause. The timer bounds it when no connection of
                // this server closes; a stop is then seen by the loop condition.
                auto resting = later.async_wait(asio::as_tuple(asio::use_awaitable)) || drain->closed.wait() ||
                               stop->wait();
                co_await std::move(resting);
                continue;
            }
            outcome = std::unexpected(error_code(err, boost::system::system_category()).message());
            break;
        }
        pause.accepted();
        asio::any_io_executor conn_exec;
        // Without loops, the caller's executor must belong to an io_context, as the cast below
        // does not check it.
        if (!loops.empty()) {
            conn_exec = loops[next_loop];
            next_loop = (next_loop + 1) % loops.size();
        } else {
            // A strand of its own on the runtime, not one nested in the
            // caller's, so connections run on every thread.
            conn_exec = asio::make_strand(static_cast<asio::io_context&>(exec.context()));
        }
        tcp::socket socket(conn_exec);
        socket.assign(acceptor.local_endpoint(ec).protocol(), fd, ec);
        // The socket did not take the descriptor, so it is closed by hand; the connection is not
        // counted yet.
        if (ec) {
            ::close(fd);
            continue;
        }
        // Counted before the spawn: a connection that ended first would take open below zero,
        // where size_t wraps.
        drain->connection_started();
        asio::co_spawn(conn_exec, serve_http1(std::move(socket), app, stop, options),
                       [drain](std::exception_ptr e) {
                           if (e) {
                               try {
                                   std::rethrow_exception(e);
                               } catch (const std::exception& ex) {
                                   log::debug(log_target, "connection ended with an error",
                                              {{"error", std::string(ex.what())}});
                               } catch (...) {
                               }
                           }
                           // Reached after a normal end and after an exception alike; a missed
                           // call would leave serve() waiting at shutdown.
                           drain->connection_ended();
                       });
    }

    acceptor.close(ec);
    drain->closing.store(true);
    // With nothing open, no connection is left to send on the channel, and receiving would never
    // return.
    if (drain->open.load() > 0) {
        auto [rec] = co_await drain->last_closed.async_receive(asio::as_tuple(asio::use_awaitable));
        (void)rec;
    }
    co_return outcome;
}

}  // namespace gf::http
