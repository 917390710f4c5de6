/*
 * Runs real HTTP requests from the client to a fake server on the loopback interface and checks
 * both ends: the result the caller gets and the request the server recorded. A test registers
 * replies by host and path, makes a client on the fixture's io_context, and drives a request to
 * its end on that same loop. Failures come back as values and are told apart by HttpError::Kind,
 * so a change in how an error is classified shows up here. The own-listener list is set outside
 * any client, so the test that fills it must also empty it.
 */
#include "gf/client/http_client.hpp"
#include "gf/client/own_address.hpp"
#include "gf/client/ratelimit.hpp"

#include "support/fake_upstream.hpp"
#include "support/run_async.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

using namespace gf::client;
using gf::test::FakeReply;
using gf::test::FakeUpstream;
using namespace std::chrono_literals;

namespace {

// Tests declare this before their clients, so the clients are destroyed first and the loop whose
// executor they were given is still there.
struct Http {
    boost::asio::io_context io;
    FakeUpstream up;
    std::shared_ptr<HttpClient> make(HttpClientOptions o = {}) {
        // Creation can fail and returns the error as a value; throwing turns it into a failed test
        // with the description, so callers can dereference the client unchecked.
        auto c = HttpClient::create(io.get_executor(), std::move(o));
        if (!c) throw std::runtime_error(c.error().description);
        return *c;
    }
    // Blocks the test until the request has finished on the fixture's loop. The request is taken
    // by value, so a test can change one field of its own copy and send it again.
    std::expected<HttpResponse, HttpError> get(HttpClient& c, HttpRequest r) {
        return gf::test::run_async(io, c.send(std::move(r)));
    }
    std::expected<HttpResponse, HttpError> get(HttpClient& c, std::string url) {
        HttpRequest r;
        r.url = std::move(url);
        return get(c, std::move(r));
    }
};

}  // namespace

TEST(HttpClient, SendsHeadersAndReadsReply) {
    Http h;
    h.up.on("*", "/hello", [](const gf::test::RecordedRequest& r) {
        auto rep = FakeReply::text("hi " + r.header("x-one"));
        rep.headers.emplace_back("X-Reply", "yes");
        return rep;
    });
    // Three defaults, of which the request overrides one. The overridden one is spelled in another
    // case, so the client has to match header names without regard to case to keep just the
    // request's value.
    HttpClientOptions o;
    o.default_headers = {{"accept", "text/css"}, {"user-agent", "UA/1"}, {"x-one", "default"}};
    auto c = h.make(o);
    HttpRequest r;
    // The name under localhost must reach the loopback server while the Host header keeps it; the
    // recorded host is compared without its port.
    r.url = h.up.origin("n7.localhost") + "/hello?a=1";
    r.headers = {{"X-One", "mine"}};
    auto resp = h.get(*c, r);
    ASSERT_TRUE(resp) << resp.error().description;
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "hi mine");
    ASSERT_TRUE(resp->header("x-reply"));
    EXPECT_EQ(*resp->header("x-reply"), "yes");
    auto rec = h.up.requests().back();
    EXPECT_EQ(rec.host, "n7.localhost");
    EXPECT_EQ(rec.header("accept"), "text/css");
    EXPECT_EQ(rec.header("user-agent"), "UA/1");
    EXPECT_EQ(rec.header("x-one"), "mine");
    EXPECT_EQ(rec.query, "a=1");
}

TEST(HttpClient, FollowsRedirectsOnlyWhenAskedAndOnlyToHttp) {
    Http h;
    h.up.on("*", "/a", FakeReply::redirect("/b"));
    h.up.on("*", "/b", FakeReply::text("landed"));
    h.up.on("*", "/loop", FakeReply::redirect("/loop"));
    h.up.on("*", "/file", FakeReply::redirect("file:///etc/passwd"));

    auto follow = h.make();
    auto r = h.get(*follow, h.up.origin() + "/a");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "landed");
    // The reply carries the URL it finally came from, with the relative Location resolved against
    // the first one.
    EXPECT_EQ(r->url, h.up.origin() + "/b");

    // This URL redirects to itself, so following never lands; the client has to give up with a
    // Redirect error rather than hand back a 302.
    auto loop = h.get(*follow, h.up.origin() + "/loop");
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().kind, HttpError::Kind::Redirect);

    // A redirect to another scheme fails the request, so a server can't make the client read a
    // local file.
    auto file = h.get(*follow, h.up.origin() + "/file");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().kind, HttpError::Kind::Redirect);

    HttpClientOptions manual;
    // Zero redirects does not mean an error on the first one: the 302 itself becomes the result,
    // with its Location as sent, still relative.
    manual.max_redirects = 0;
    auto no_follow = h.make(manual);
    auto m = h.get(*no_follow, h.up.origin() + "/a");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->status, 302);
    EXPECT_EQ(*m->header("location"), "/b");

    // The scheme is refused for the caller's own URL too, not just for a redirect target.
    auto local = h.get(*no_follow, "file:///etc/hostname");
    ASSERT_FALSE(local);
}

// No request reaches the program's own listener, in any form of its address,
// directly or by a redirect: the first hop there is refused.
TEST(HttpClient, NeverConnectsToTheProgramsOwnListener) {
    namespace ip = boost::asio::ip;
    Http h;
    // Plays the program's own server. It really listens and would answer, so a missing refusal
    // shows up as a successful reply, not as an ordinary connection error.
    FakeUpstream own;
    own.on("*", "/curate/probe", FakeReply::text("the program itself"));
    h.up.on("*", "/to-own", FakeReply::redirect(own.origin("127.0.0.1") + "/curate/probe?url=x"));
    // A failed ASSERT returns from the test early; the destructor still empties the list then, so
    // later tests don't run with this port refused.
    struct Reset {
        ~Reset() { set_own_listeners({}); }
    } reset;
    const auto port = std::to_string(own.port());
    auto c = h.make();
    for (auto bound : {"127.0.0.1", "0.0.0.0"}) {
        set_own_listeners({ip::tcp::endpoint(ip::make_address(bound), own.port())});
        // Loopback by number, by name, by the wildcard address and by a subdomain of localhost,
        // and last a foreign URL that redirects to the listener.
        for (const std::string& url : {"http://127.0.0.1:" + port + "/curate/probe", "http://localhost:" + port + "/curate/probe",
                                       "http://0.0.0.0:" + port + "/curate/probe", "http://n1.localhost:" + port + "/x",
                                       h.up.origin() + "/to-own"}) {
            auto r = h.get(*c, url);
            ASSERT_FALSE(r) << bound << " " << url << ": " << r->body;
            // The description is compared as well as the kind, because a plain failed connection
            // has the kind Connect too.
            EXPECT_EQ(r.error().kind, HttpError::Kind::Connect) << url;
            EXPECT_EQ(r.error().description, own_address_refusal) << url;
        }
    }
    EXPECT_TRUE(own.requests().empty());
    EXPECT_EQ(h.up.requests().size(), 2u);  // the redirecting hop, once per binding
    // Another port of the same host is somebody else's.
    set_own_listeners({ip::tcp::endpoint(ip::make_address("0.0.0.0"), static_cast<unsigned short>(own.port() + 1))});
    // The list now holds the next port, so the same address on the real port is allowed. This also
    // proves that the server was reachable during the refusals above.
    auto other = h.get(*c, own.origin("127.0.0.1") + "/curate/probe");
    ASSERT_TRUE(other) << other.error().description;
    EXPECT_EQ(other->body, "the program itself");
}

// A control character would shorten or split the URL on its way out: a NUL
// ends curl's copy of it, so `/a\0b.png` would be fetched as `/a`.
TEST(HttpClient, UrlsWithControlCharactersAreRefused) {
    using namespace std::string_literals;
    Http h;
    // A truncated URL would find this reply and succeed with the wrong body, which makes the
    // mistake visible; an unregistered path would hide it behind a 404.
    h.up.on("*", "/a", FakeReply::text("the wrong file"));
    auto c = h.make();
    // The s suffix matters: as a plain C string the first entry would end at its NUL and be empty.
    // DEL is in the list although it lies above the printable range.
    for (const std::string& tail : {"\0b.png"s, "\r\nX-Injected: 1"s, "\tb"s, "\x7f"s, "\x01"s, "\nb"s}) {
        auto r = h.get(*c, h.up.origin() + "/a" + tail);
        ASSERT_FALSE(r) << r->body;
        EXPECT_EQ(r.error().kind, HttpError::Kind::Build);
        EXPECT_NE(r.error().description.find("the URL holds a control character"), std::string::npos)
            << r.error().description;
    }
    // The refusal comes while the request is being built, so the server sees nothing.
    EXPECT_TRUE(h.up.requests().empty());
}

// An image URL with an international host, as DeviantArt and Pixiv replies
// may hold, goes out with the host's ASCII form and the path percent-encoded.
TEST(HttpClient, InternationalHostsGoOutInTheirAsciiForm) {
    Http h;
    // Registered in its encoded form: é is the two bytes C3 A9 in UTF-8, so the path on the wire
    // holds %C3%A9.
    h.up.on("*", "/caf%C3%A9.png", FakeReply::text("found"));
    auto c = h.make();
    auto r = h.get(*c, "http://b\u00fccher.localhost:" + std::to_string(h.up.port()) + "/caf\u00e9.png");
    ASSERT_TRUE(r) << r.error().description;
    EXPECT_EQ(r->body, "found");
    EXPECT_EQ(h.up.requests().back().host, "xn--bcher-kva.localhost");
}

TEST(HttpClient, SharedCookieJarCarriesCookiesAcrossClients) {
    Http h;
    h.up.on("*", "/set", [](const gf::test::RecordedRequest&) {
        auto r = FakeReply::text("ok");
        r.headers.emplace_back("Set-Cookie", "ddg=abc; Path=/");
        return r;
    });
    h.up.on("*", "/echo", [](const gf::test::RecordedRequest& r) { return FakeReply::text(r.header("cookie")); });
    HttpClientOptions o;
    // Both clients are made from these options, so a cookie set through one is sent by the other.
    o.cookies = CookieJar::create();
    auto a = h.make(o), b = h.make(o);
    ASSERT_TRUE(h.get(*a, h.up.origin() + "/set"));
    auto echoed = h.get(*b, h.up.origin() + "/echo");
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->body, "ddg=abc");

    // Made with default options, this client shares no jar with the others and sends no cookie.
    auto lone = h.make();
    EXPECT_EQ(h.get(*lone, h.up.origin() + "/echo")->body, "");
}

TEST(HttpClient, ConnectionFailureAndTimeoutAreClassified) {
    Http h;
    auto c = h.make();
    // A port nobody listens on: take one and close it.
    boost::asio::ip::tcp::acceptor probe(h.io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    // Port 0 lets the system pick a free one. After the close nobody listens there, so the
    // connection is refused at once instead of timing out.
    auto port = probe.local_endpoint().port();
    probe.close();
    auto refused = h.get(*c, "http://127.0.0.1:" + std::to_string(port) + "/");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpError::Kind::Connect);

    FakeReply stall;
    stall.stall = true;
    h.up.on("*", "/stall", stall);
    HttpRequest r;
    r.url = h.up.origin() + "/stall";
    // The server takes the request and never answers, so this limit is the one thing that can end
    // it.
    r.timeout = 300ms;
    auto slow = h.get(*c, r);
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().kind, HttpError::Kind::Timeout);
}

TEST(HttpClient, CancellationAbortsAnInFlightRequest) {
    Http h;
    FakeReply stall;
    stall.stall = true;
    h.up.on("*", "/stall", stall);
    h.up.on("*", "/fast", FakeReply::text("fast"));
    auto c = h.make();
    auto t0 = std::chrono::steady_clock::now();
    // The closure lives until the end of this full expression, and run_async returns after the
    // coroutine is done, so capturing by reference is sound here.
    auto outcome = gf::test::run_async(h.io, [&]() -> boost::asio::awaitable<int> {
        using namespace boost::asio::experimental::awaitable_operators;
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        timer.expires_after(200ms);
        HttpRequest r;
        r.url = h.up.origin() + "/stall";
        // The operator cancels the loser and waits for it to finish as well. If the cancelled send
        // didn't end early, the race would hang until the request's own limit; index 1 means that
        // the timer won.
        auto raced = co_await (c->send(r) || timer.async_wait(boost::asio::use_awaitable));
        co_return static_cast<int>(raced.index());
    }());
    EXPECT_EQ(outcome, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // the 30 s request limit never ran out
    // The client stays usable after the aborted transfer.
    auto next = h.get(*c, h.up.origin() + "/fast");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "fast");
}

TEST(HttpClient, BodyLimitOnAnnouncedLengthAndMidStream) {
    Http h;
    FakeReply announced;
    announced.stream_bytes = 2000;
    h.up.on("*", "/announced", announced);
    // The same 2000 bytes without a stated length, so the client has to notice the excess while
    // reading.
    FakeReply streamed = announced;
    streamed.announce_length = false;
    h.up.on("*", "/streamed", streamed);
    auto c = h.make();
    for (const char* path : {"/announced", "/streamed"}) {
        HttpRequest r;
        r.url = h.up.origin() + path;
        r.body_limit = 1000;
        auto resp = h.get(*c, r);
        ASSERT_FALSE(resp) << path;
        EXPECT_EQ(resp.error().kind, HttpError::Kind::BodyTooLarge);
        // The error carries a length just when the server stated one; a body cut off mid-stream
        // has no known size to report.
        EXPECT_EQ(resp.error().announced_length.has_value(), std::string_view(path) == "/announced");
        // The limit is inclusive: 2000 bytes pass a limit of 2000, while the same body failed at
        // 1000.
        r.body_limit = 2000;
        auto exact = h.get(*c, r);
        ASSERT_TRUE(exact) << path;
        EXPECT_EQ(exact->body.size(), 2000u);
    }
}

TEST(ReadBodyCapped, ImageCapTexts) {
    Http h;
    FakeReply huge;
    // Announces 200000000 bytes but sends none, so the refusal has to come from the header, before
    // any body is read.
    huge.stream_bytes = 0;
    huge.announced_length = 200000000;
    h.up.on("*", "/huge", huge);
    FakeReply unannounced;
    // One byte over the cap of 134217728 (128 MiB), the smallest excess; the reply below of
    // exactly that size must pass.
    unannounced.stream_bytes = kImageBodyCap + 1;
    unannounced.announce_length = false;
    h.up.on("*", "/stream", unannounced);
    FakeReply exact;
    exact.stream_bytes = kImageBodyCap;
    h.up.on("*", "/exact", exact);
    h.up.on("*", "/missing", FakeReply::text("nope", 404));
    auto c = h.make();
    auto run = [&](std::string path) {
        HttpRequest r;
        r.url = h.up.origin() + path;
        return gf::test::run_async(h.io, read_body_capped(*c, r));
    };

    auto a = run("/huge");
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().text(), "image too large (200000000 bytes > 134217728): " + h.up.origin() + "/huge");

    auto b = run("/stream");
    ASSERT_FALSE(b);
    // Without an announced length the text can only say that the cap was passed, not by how much.
    EXPECT_EQ(b.error().text(), "image too large (> 134217728 bytes): " + h.up.origin() + "/stream");

    auto e = run("/exact");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->body.size(), kImageBodyCap);

    // An error status is a result here, not a failure, and its body is dropped: "nope" must not
    // come back as image bytes.
    auto m = run("/missing");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->status, 404);
    EXPECT_TRUE(m->body.empty());
}
