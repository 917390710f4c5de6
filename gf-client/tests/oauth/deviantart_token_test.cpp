// DeviantArt token refresh and the authenticated request loop against a
// fake site: the token POST, rotation into the token file, refresh margins,
// forced refresh on 401, retries and the error texts.
#include "oauth_fixture.hpp"

#include "source/deviantart/token_file.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <sys/stat.h>

namespace gf::client::test {
namespace {

struct DeviantArtToken : DeviantArtFixture, ::testing::Test {
    Result<boost::json::value> get(DeviantArtSource& src, const std::string& path = "/ping") {
        return run(src.deviantart_get(site + "/api/v1/oauth2" + path));
    }
};

TEST_F(DeviantArtToken, FirstRequestRefreshesThenTokenIsShared) {
    token_reply(FakeReply::json(gf::test::upstream_fixture("deviantart/token_refresh_doc_example.json")));
    api("/ping", FakeReply::json(R"({"ok":true})"));
    auto src = make();
    auto first = get(*src);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(boost::json::serialize(*first), R"({"ok":true})");
    ASSERT_TRUE(get(*src));

    auto posts = token_posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].method, "POST");
    EXPECT_EQ(posts[0].body,
              "grant_type=refresh_token&client_id=client-1&client_secret=s3cret%26key&refresh_token=seed-token");
    EXPECT_EQ(header_of(posts[0], "content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(header_of(posts[0], "user-agent"), "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Gleanfold/1.0");
    EXPECT_FALSE(has_header(posts[0], "authorization"));
    auto calls = api_calls("/ping");
    ASSERT_EQ(calls.size(), 2u);
    for (auto& c : calls) EXPECT_EQ(header_of(c, "authorization"), "Bearer Alph4num3r1ct0k3nv4lu3");
}

asio::awaitable<std::pair<bool, bool>> both(DeviantArtSource& src, std::string url) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto [a, b] = co_await (src.deviantart_get(url) && src.deviantart_get(url));
    co_return std::pair{a.has_value(), b.has_value()};
}

TEST_F(DeviantArtToken, ConcurrentRequestsShareOneRefresh) {
    // A second refresh would spend the refresh token the first one rotated.
    auto slow = da_token("tok", "rotated-1");
    slow.delay = std::chrono::milliseconds(300);
    token_reply(slow);
    api("/ping", FakeReply::json("{}"));
    auto src = make();
    auto [a, b] = run(both(*src, site + "/api/v1/oauth2/ping"));
    EXPECT_TRUE(a && b);
    EXPECT_EQ(token_posts().size(), 1u);
    EXPECT_EQ(api_calls("/ping").size(), 2u);
}

TEST_F(DeviantArtToken, LifetimeDecidesWhenToRefresh) {
    struct Case {
        std::optional<int> expires_in;
        std::size_t refreshes_for_two_requests;
    };
    // 30 s becomes 60 s, inside the 120 s margin: every request refreshes.
    const Case cases[] = {{30, 2}, {120, 2}, {130, 1}, {std::nullopt, 1}, {3600, 1}};
    for (const Case& c : cases) {
        up.clear_requests();
        token_reply(da_token("tok", std::nullopt, c.expires_in));
        api("/ping", FakeReply::json("[]"));
        auto src = make();
        ASSERT_TRUE(get(*src));
        ASSERT_TRUE(get(*src));
        EXPECT_EQ(token_posts().size(), c.refreshes_for_two_requests) << c.expires_in.value_or(-1);
    }
}

TEST_F(DeviantArtToken, RotatedRefreshTokenIsPersistedAndUsedAfterRestart) {
    token_reply(da_token("tok", "rotated-1", 30));
    api("/ping", FakeReply::json("{}"));
    {
        auto src = make();
        ASSERT_TRUE(get(*src));
        EXPECT_EQ(gf::test::read_file(token_file()), "seed-token\nrotated-1\n");
        struct stat st {};
        ASSERT_EQ(::stat(token_file().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // The next refresh sends the rotated token; the same token again writes nothing.
        std::filesystem::remove(token_file());
        ASSERT_TRUE(get(*src));
        EXPECT_NE(token_posts()[1].body.find("refresh_token=rotated-1"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(token_file()));
        ASSERT_TRUE(gf::client::deviantart::write_token_file(token_file(), "seed-token", "rotated-1"));
    }
    up.clear_requests();
    {
        auto restarted = make();
        EXPECT_EQ(run(restarted->token().snapshot()).refresh_token, "rotated-1");
        ASSERT_TRUE(get(*restarted));
        EXPECT_NE(token_posts()[0].body.find("refresh_token=rotated-1"), std::string::npos);
    }
    up.clear_requests();
    {
        // A new DA_REFRESH_TOKEN makes the file stale.
        auto reseeded = make("other-seed");
        ASSERT_TRUE(get(*reseeded));
        EXPECT_NE(token_posts()[0].body.find("refresh_token=other-seed"), std::string::npos);
        EXPECT_EQ(gf::test::read_file(token_file()), "other-seed\nrotated-1\n");
    }
}

// A rotated token that cannot be saved is used from memory, said on the
// source (for the listing and each run's log) naming the token file, and
// saved by a later request once the file can be written.
TEST_F(DeviantArtToken, UnwritableTokenFileStillRefreshesAndSavesLater) {
    std::filesystem::create_directory(token_file());  // a folder where the file should go
    token_reply(da_token("tok", "rotated-1"));
    api("/ping", FakeReply::json("{}"));
    auto src = make();
    src->token().save_retry = std::chrono::milliseconds(0);
    ASSERT_TRUE(get(*src));
    EXPECT_EQ(run(src->token().snapshot()).refresh_token, "rotated-1");
    auto warnings = src->warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("the rotated refresh token could not be saved ("), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find(token_file().string() + ": "), std::string::npos) << warnings[0];
    EXPECT_EQ(warnings[0].find(".tmp"), std::string::npos) << warnings[0];

    ASSERT_TRUE(get(*src));  // still in the way: still said
    EXPECT_EQ(src->warnings().size(), 1u);
    std::filesystem::remove(token_file());
    ASSERT_TRUE(get(*src));
    EXPECT_TRUE(src->warnings().empty());
    EXPECT_EQ(gf::test::read_file(token_file()), "seed-token\nrotated-1\n");
    EXPECT_EQ(token_posts().size(), 1u);  // saving needs no new refresh
}

TEST_F(DeviantArtToken, RefreshFailures) {
    struct Case {
        FakeReply reply;
        ClientError::Kind kind;
        std::string text;
    };
    const std::string invalid = gf::test::upstream_fixture("deviantart/token_error_invalid_request_doc_example.json");
    const Case cases[] = {
        {FakeReply::json(invalid, 400), ClientError::Kind::Auth,
         "endpoint requires authentication: deviantart token refresh refused (400 Bad Request): " + invalid +
             " — the refresh token is no longer accepted; run py/deviantart_token.py again, put the new "
             "DA_REFRESH_TOKEN in .env and restart"},
        {FakeReply::json(R"({"status":"error","error_description":"Invalid token."})"), ClientError::Kind::Auth,
         "endpoint requires authentication: deviantart auth error: Invalid token. (refresh token may be expired — "
         "re-run py/deviantart_token.py)"},
        {FakeReply::json(R"({"status":"error"})"), ClientError::Kind::Auth,
         "endpoint requires authentication: deviantart auth error:  (refresh token may be expired — re-run "
         "py/deviantart_token.py)"},
        {FakeReply::json(invalid, 403), ClientError::Kind::Upstream,
         "upstream returned 403: deviantart token refresh failed: " + invalid},
        {FakeReply::json(R"({"expires_in":3600,"status":"success"})"), ClientError::Kind::Auth,
         "endpoint requires authentication: deviantart access token unavailable"},
        {FakeReply::json(R"({"access_token":""})"), ClientError::Kind::Auth,
         "endpoint requires authentication: deviantart access token unavailable"},
        {FakeReply::json(R"({"access_token":"a","expires_in":-1})"), ClientError::Kind::Parse,
         "failed to parse response body: deviantart token response: invalid value: integer `-1`, expected u64"},
        {FakeReply::json("<html>"), ClientError::Kind::Parse, ""},
    };
    for (const Case& c : cases) {
        up.clear_requests();
        token_reply(c.reply);
        api("/ping", FakeReply::json("{}"));
        auto src = make();
        auto r = get(*src);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind(), c.kind) << r.error().text();
        if (!c.text.empty()) {
            EXPECT_EQ(r.error().text(), c.text);
        }
        EXPECT_TRUE(api_calls("/ping").empty()) << "no API request after a failed refresh";
        EXPECT_EQ(r.error().text().find("s3cret"), std::string::npos);
    }
}

TEST_F(DeviantArtToken, StatusOtherThanErrorIsNoFailure) {
    token_reply(FakeReply::json(R"({"access_token":"tok","status":"ERROR"})"));
    api("/ping", FakeReply::json("{}"));
    auto src = make();
    EXPECT_TRUE(get(*src));
}

TEST_F(DeviantArtToken, RejectedTokenIsRefreshedOnce) {
    const std::string rejected = gf::test::upstream_fixture("deviantart/error_401_invalid_token_aycabta.json");
    up.on_sequence("da.localhost", "/oauth2/token", {da_token("first"), da_token("second"), da_token("third")});
    api_sequence("/ping", {FakeReply::json(rejected, 401), FakeReply::json(R"({"n":2})")});
    auto src = make();
    auto r = get(*src);
    ASSERT_TRUE(r) << r.error().text();
    auto calls = api_calls("/ping");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(header_of(calls[0], "authorization"), "Bearer first");
    EXPECT_EQ(header_of(calls[1], "authorization"), "Bearer second");
    EXPECT_EQ(token_posts().size(), 2u);

    up.clear_requests();
    api("/ping", FakeReply::json(rejected, 401));
    auto again = get(*src);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().status(), 401);
    EXPECT_EQ(again.error().text(), "upstream returned 401: deviantart 401 Unauthorized: " + rejected);
    EXPECT_EQ(api_calls("/ping").size(), 2u);
    EXPECT_EQ(token_posts().size(), 1u);
}

TEST_F(DeviantArtToken, TransientRepliesAreRetried) {
    token_reply(da_token("tok"));
    auto busy = with_header(FakeReply::json("busy", 503), "Retry-After", "0");
    api_sequence("/ok", {busy, FakeReply::json("x", 429), busy, FakeReply::json("[1]")});
    api("/down", busy);
    auto src = make();
    auto ok = get(*src, "/ok");
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(api_calls("/ok").size(), 4u);

    auto down = get(*src, "/down");
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().text(), "upstream returned 503: deviantart 503 Service Unavailable: busy");
    EXPECT_EQ(api_calls("/down").size(), 4u);
}

TEST_F(DeviantArtToken, BackoffGrowsWithoutRetryAfter) {
    token_reply(da_token("tok"));
    api("/down", FakeReply::json("busy", 500));
    auto src = make();
    src->backoff_unit = std::chrono::milliseconds(100);  // waits of 200, 400 and 800 ms
    ASSERT_FALSE(get(*src, "/down"));
    auto calls = api_calls("/down");
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_GE(calls[1].at - calls[0].at, std::chrono::milliseconds(190));
    EXPECT_GE(calls[2].at - calls[1].at, std::chrono::milliseconds(390));
    EXPECT_GE(calls[3].at - calls[2].at, std::chrono::milliseconds(790));
}

TEST_F(DeviantArtToken, BodiesThatAreNotJson) {
    token_reply(da_token("tok"));
    const std::string long_text(300, 'z');
    api("/html", FakeReply::text("<html>" + long_text));
    api("/empty", FakeReply::text(""));
    api("/gone", FakeReply::text(long_text, 404));
    auto src = make();

    auto html = get(*src, "/html");
    ASSERT_FALSE(html);
    EXPECT_EQ(html.error().kind(), ClientError::Kind::Parse);
    const std::string prefix = "failed to parse response body: deviantart json (" + site + "/api/v1/oauth2/html): ";
    EXPECT_TRUE(html.error().text().starts_with(prefix)) << html.error().text();
    EXPECT_TRUE(html.error().text().ends_with(" — body: <html>" + long_text.substr(0, 154))) << html.error().text();

    auto empty = get(*src, "/empty");
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().text().ends_with(" — body: ")) << empty.error().text();

    auto gone = get(*src, "/gone");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text(), "upstream returned 404: deviantart 404 Not Found: " + long_text.substr(0, 160));
}

TEST_F(DeviantArtToken, OversizedReplyIsRefusedWithoutRetry) {
    token_reply(da_token("tok"));
    FakeReply huge;
    huge.stream_bytes = (32ull << 20) + 1;
    api("/huge", huge);
    auto src = make();
    auto r = get(*src, "/huge");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_transport()) << r.error().text();
    EXPECT_EQ(r.error().text(), "response too large (> 33554432 bytes): " + site + "/api/v1/oauth2/huge");
    EXPECT_EQ(api_calls("/huge").size(), 1u);
}

TEST_F(DeviantArtToken, RefreshDoesNotSpendThePacingSlot) {
    // The refresh takes 500 ms; the two API requests after it must still be
    // the limiter's 500 ms apart.
    auto slow = da_token("tok");
    slow.delay = std::chrono::milliseconds(500);
    token_reply(slow);
    api("/ping", FakeReply::json("{}"));
    auto src = make("seed-token", std::chrono::milliseconds(500));
    ASSERT_TRUE(get(*src));
    ASSERT_TRUE(get(*src));
    auto calls = api_calls("/ping");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_GE(calls[1].at - calls[0].at, std::chrono::milliseconds(480));
    auto posts = token_posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_GE(calls[0].at - posts[0].at, std::chrono::milliseconds(480));
}

TEST_F(DeviantArtToken, TokenTheSiteNoLongerAcceptsIsRefreshed) {
    up.on_sequence("da.localhost", "/oauth2/token", {da_token("first"), da_token("second")});
    api("/ping", FakeReply::json("{}"));
    auto src = make();
    ASSERT_TRUE(get(*src));
    bearer.revoke();
    auto r = get(*src);
    ASSERT_TRUE(r) << r.error().text();
    auto calls = api_calls("/ping");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(header_of(calls[1], "authorization"), "Bearer first");  // refused with the recorded 401
    EXPECT_EQ(header_of(calls[2], "authorization"), "Bearer second");
    EXPECT_EQ(bearer.refused(), 1u);
    EXPECT_EQ(token_posts().size(), 2u);
}

TEST_F(DeviantArtToken, TokenStaysOnTheSite) {
    token_reply(da_token("secret-access"));
    api("/moved", FakeReply::redirect(up.origin("elsewhere.localhost") + "/landing"));
    api("/same", FakeReply::redirect("/api/v1/oauth2/ping"));
    api("/ping", FakeReply::json("{}"));
    up.on("elsewhere.localhost", "/landing", FakeReply::json(R"({"landed":true})"));
    auto src = make();

    auto moved = get(*src, "/moved");
    ASSERT_TRUE(moved) << moved.error().text();
    auto landing = up.requests_to("/landing");
    ASSERT_EQ(landing.size(), 1u);
    EXPECT_FALSE(has_header(landing[0], "authorization"));

    ASSERT_TRUE(get(*src, "/same"));
    auto ping = api_calls("/ping");
    ASSERT_EQ(ping.size(), 1u);
    EXPECT_EQ(header_of(ping[0], "authorization"), "Bearer secret-access");
}

TEST_F(DeviantArtToken, RedirectLoopIsNotFollowedForever) {
    token_reply(da_token("tok"));
    api("/loop", FakeReply::redirect("/api/v1/oauth2/loop"));
    auto src = make();
    auto r = get(*src, "/loop");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_transport());
    EXPECT_EQ(api_calls("/loop").size(), 6u);  // the request and five redirects, never retried
}

}  // namespace
}  // namespace gf::client::test
