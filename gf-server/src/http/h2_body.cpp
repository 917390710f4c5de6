#include "http/h2_body.hpp"

#include <charconv>

namespace gf::http {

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

asio::awaitable<std::expected<std::string, BodyError>> H2Body::read_all(std::size_t limit) {
    if (bodyless_) co_return std::string{};
    if (state_ != State::unread)
        co_return std::unexpected(BodyError{BodyError::Kind::transport, "body already consumed"});
    state_ = State::failed;
    H2Stream& st = *stream_;
    // nghttp2 holds the DATA frames to the declared length, so a length over
    // the limit is refused before the bytes are waited for.
    if (declared_ && *declared_ > limit) co_return std::unexpected(too_large());
    if (expects_continue_ && !st.remote_ended && st.inbox.empty()) conn_->send_continue(st);
    std::string body;
    for (;;) {
        if (!st.inbox.empty()) {
            std::size_t n = st.inbox.size();
            if (body.size() + n > limit) co_return std::unexpected(too_large());
            body += st.inbox;
            st.inbox.clear();
            conn_->consume(st, n);
        }
        if (st.remote_ended) break;
        if (st.closed) co_return std::unexpected(BodyError{BodyError::Kind::transport, "stream closed before the body ended"});
        co_await st.changed.wait();
    }
    state_ = State::read;
    co_return body;
}

}  // namespace gf::http
