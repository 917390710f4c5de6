#include "http/h2_body.hpp"

#include "http/body_budget.hpp"
#include "http/body_deadline.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <charconv>

namespace gf::http {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

std::optional<std::uint64_t> declared_length(const Request& req) {
    const std::string* v = req.header("content-length");
    if (!v) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec != std::errc{} || end != v->data() + v->size()) return std::nullopt;
    return n;
}

BodyError too_large() { return BodyError{BodyError::Kind::too_large, "length limit exceeded"}; }

}  // namespace

H2Body::H2Body(std::shared_ptr<H2Connection> conn, std::shared_ptr<H2Stream> stream, const Request& req)
    : conn_(std::move(conn)), stream_(std::move(stream)), declared_(declared_length(req)) {
    const std::string* expect = req.header("expect");
    expects_continue_ = expect && iequals(*expect, "100-continue");
    bodyless_ = stream_->remote_ended && stream_->inbox.empty();
}

namespace {

BodyError timed_out() { return BodyError{BodyError::Kind::timeout, body_timed_out}; }
BodyError closed_early() { return BodyError{BodyError::Kind::transport, "stream closed before the body ended"}; }

// The share of the connection's body budget a read holds until it ends.
struct BodyShare {
    H2Connection& conn;
    std::size_t n;
    ~BodyShare() { conn.release_body(n); }
};

}  // namespace

asio::awaitable<std::expected<std::string, BodyError>> H2Body::read_all(std::size_t limit) {
    if (bodyless_) co_return std::string{};
    if (state_ != State::unread)
        co_return std::unexpected(BodyError{BodyError::Kind::transport, "body already consumed"});
    state_ = State::failed;
    H2Stream& st = *stream_;
    // nghttp2 holds the DATA frames to the declared length, so a length over
    // the limit is refused before the bytes are waited for.
    if (declared_ && *declared_ > limit) co_return std::unexpected(too_large());
    const ServeOptions& options = conn_->options();
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    asio::steady_timer timer(co_await asio::this_coro::executor);

    // Room for the whole body first; meanwhile its bytes stay unread and
    // the peer's window holds the rest back. Only the bound on the whole
    // read runs while it waits.
    const std::size_t share = std::min<std::size_t>(declared_.value_or(limit), limit);
    while (!conn_->reserve_body(share)) {
        if (st.closed) co_return std::unexpected(closed_early());
        const auto due = start + options.body_timeout;
        if (clock::now() >= due) {
            st.body_timed_out = true;
            co_return std::unexpected(timed_out());
        }
        timer.expires_at(due);
        auto woken = conn_->body_room().wait() || st.ended.wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable));
        co_await std::move(woken);
    }
    BodyShare held{*conn_, share};

    if (expects_continue_ && !st.remote_ended && st.inbox.empty()) conn_->send_continue(st);
    const auto paced_from = clock::now();
    // Cut for another body's sake: the read below wakes and gives up.
    auto exec = co_await asio::this_coro::executor;
    BodyRoom room(options.body_budget.get(), exec, [stream = stream_] {
        stream->body_timed_out = true;
        stream->changed.notify_all();
    });
    std::string body;
    for (;;) {
        if (!st.inbox.empty()) {
            // Unread bytes stay unconsumed, so the peer's window holds the
            // rest back while the server has no room.
            const auto due = body_due(options, start, paced_from, body.size());
            std::size_t n = 0;
            std::size_t want = 0;
            do {  // more may come during the wait, needing more room
                n = st.inbox.size();
                if (body.size() + n > limit) co_return std::unexpected(too_large());
                want = body_capacity(body.capacity(), body.size() + n, share);
                if (!co_await room.at_least(want, due) || room.evicted()) {
                    st.body_timed_out = true;
                    co_return std::unexpected(timed_out());
                }
            } while (st.inbox.size() != n);
            grow_body(body, want);
            body += st.inbox;
            std::string().swap(st.inbox);
            conn_->consume(st, n);
            room.progressed();
        }
        if (st.remote_ended) break;
        if (st.closed) co_return std::unexpected(closed_early());
        const auto due = body_due(options, start, paced_from, body.size());
        if (clock::now() >= due || room.evicted()) {
            st.body_timed_out = true;
            co_return std::unexpected(timed_out());
        }
        timer.expires_at(due);
        auto woken = st.changed.wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable));
        co_await std::move(woken);
    }
    state_ = State::read;
    co_return body;
}

}  // namespace gf::http
