/*
 * Serves small, predictable replies over HTTP/2 so that a test can tell from status, body and
 * timing what the server did. Some handlers need only the request; the others also get the shared
 * probe through bound, which turns a two-argument coroutine into the one-argument handler the
 * router takes. The probe carries settings in (file path, gather goal) and signals out (promises,
 * a counter). Its promises can be set once each, so one probe serves one /slow and one /ticker
 * request.
 */
#include "h2_router.hpp"

#include "http/extract.hpp"
#include "http/guard.hpp"

#include <fcntl.h>

#include <chrono>
#include <stdexcept>

namespace gf::test {

namespace asio = boost::asio;

namespace {

asio::awaitable<http::Response> echo(http::Request& req) {
    std::string text = "method=" + req.method + "\ntarget=" + req.target + "\npath=" + req.path +
                       "\nquery=" + req.query.value_or("<none>") + "\nhost=" +
                       (req.header("host") ? *req.header("host") : "<none>") + "\nprobe=" +
                       (req.header("x-probe") ? *req.header("x-probe") : "<none>") + "\ncookie=" +
                       (req.header("cookie") ? *req.header("cookie") : "<none>") +
                       "\npeer=" + req.peer.address().to_string() + ":" + std::to_string(req.peer.port());
    co_return http::text_reply(200, std::move(text));
}

asio::awaitable<http::Response> item(http::Request& req) {
    auto id = http::path_param(req, "id");
    // The error side already holds a finished reply, so it is returned as it is.
    if (!id) co_return std::move(id.error());
    co_return http::text_reply(200, *id);
}

asio::awaitable<http::Response> bytes(http::Request& req) {
    auto n = http::path_param(req, "n");
    if (!n) co_return std::move(n.error());
    // For example /bytes/98304 answers 98304 letters n; text with no leading number makes stoul
    // throw, and the exception leaves the handler.
    co_return http::text_reply(200, std::string(std::stoul(*n), 'n'));
}

asio::awaitable<http::Response> form(http::Request& req) {
    auto body = co_await http::read_body(req);
    if (!body) co_return std::move(body.error());
    co_return http::text_reply(200, std::to_string(body->size()));
}

asio::awaitable<http::Response> file(std::shared_ptr<H2Probe> probe, http::Request& req) {
    int fd = ::open(probe->file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) co_return http::empty_reply(500);
    http::Response r;
    r.headers.add("Content-Type", "application/octet-stream");
    auto size = std::filesystem::file_size(probe->file);
    // Any query selects the part, whatever its text.
    bool part = req.query.has_value();
    r.body = http::FileBody{std::make_shared<http::OpenFile>(fd), part ? 1000u : 0u, part ? 200000u : size};
    co_return r;
}

asio::awaitable<http::Response> gather(std::shared_ptr<H2Probe> probe, http::Request& req) {
    // The count is not lowered on the way out, so a handler that answers early can't make the
    // others miss the goal. It also means a probe is good for one round.
    ++probe->gathering;
    asio::steady_timer tick(co_await asio::this_coro::executor);
    // Answers only once every expected request is inside at the same time.
    for (int i = 0; i < 2000 && probe->gathering.load() < probe->gather_goal.load(); ++i) {
        // At most 2000 waits of 10 ms, about 20 s, before the 504. Awaiting the timer frees the
        // thread for the handlers still to come.
        tick.expires_after(std::chrono::milliseconds(10));
        co_await tick.async_wait(asio::use_awaitable);
    }
    bool met = probe->gathering.load() >= probe->gather_goal.load();
    co_return http::text_reply(met ? 200 : 504, std::to_string(req.peer.port()));
}

asio::awaitable<http::Response> slow(std::shared_ptr<H2Probe> probe, http::Request&) {
    // Signalled before the wait, so a test can act while the reply is still 300 ms away.
    probe->slow_started.set_value();
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
    co_await t.async_wait(asio::use_awaitable);
    co_return http::text_reply(200, "finished");
}

asio::awaitable<void> three_events(http::EventSink sink) {
    for (int i = 1; i <= 3; ++i) {
        std::string data = std::to_string(i);
        // A false result means the stream takes no more events, so the producer stops.
        if (!co_await sink.send("n", data)) co_return;
    }
}

asio::awaitable<http::Response> events(http::Request&) { co_return http::event_stream_reply(three_events); }

asio::awaitable<void> tick_until_cancelled(std::shared_ptr<H2Probe> probe, http::EventSink sink) {
    // The destructor signals however the coroutine ends: by return, by exception, or by its frame
    // being destroyed while suspended.
    struct Ended {
        std::shared_ptr<H2Probe> probe;
        ~Ended() { probe->ticker_ended.set_value(); }
    } ended{probe};
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0;; ++i) {
        std::string data = std::to_string(i);
        if (!co_await sink.send("tick", data)) co_return;
        t.expires_after(std::chrono::milliseconds(20));
        co_await t.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<http::Response> ticker(std::shared_ptr<H2Probe> probe, http::Request&) {
    // The probe goes in by value, so the coroutine keeps it alive independently of this lambda.
    co_return http::event_stream_reply([probe](http::EventSink sink) { return tick_until_cancelled(probe, sink); });
}

asio::awaitable<http::Response> big(http::Request&) { co_return http::text_reply(200, std::string(big_reply_size, 'b')); }

asio::awaitable<http::Response> failing(http::Request&) {
    throw std::runtime_error("secret detail in /home/someone/.config");
    // Never reached, but co_return makes this a coroutine: the exception then comes out where the
    // handler is awaited, not from the call itself.
    co_return http::empty_reply(200);
}

template <typename F>
http::Handler bound(std::shared_ptr<H2Probe> probe, F f) {
    // A plain call, not a coroutine: f receives its own copy of the probe, so nothing in the
    // running handler refers back to the captures.
    return [probe, f](http::Request& req) { return f(probe, req); };
}

}  // namespace

http::Router h2_test_router(std::shared_ptr<H2Probe> probe) {
    http::Router r;
    r.get("/echo", echo);
    r.get("/items/{id}", item);
    r.post("/form", form);
    r.get("/file", bound(probe, file));
    r.get("/gather", bound(probe, gather));
    r.get("/slow", bound(probe, slow));
    r.get("/events", events);
    r.get("/ticker", bound(probe, ticker));
    r.get("/big", big);
    r.get("/bytes/{n}", bytes);
    r.get("/throw", failing);
    r.layer(http::guard);
    return r;
}

}  // namespace gf::test
