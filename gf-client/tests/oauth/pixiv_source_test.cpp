// The Pixiv source against a fake OAuth host and app API: the token POST,
// app headers, the 300 s margin, forced refreshes, retries, search paging
// and downloads.
#include "oauth_fixture.hpp"

#include <regex>

namespace gf::client::test {
namespace {

using Clock = std::chrono::steady_clock;

// Read once during static initialization, before any test runs. It holds 30 works, which map to
// 106 images when no bookmark filter is applied.
const std::string kSearch = gf::test::upstream_fixture("pixiv/search_illust_2017_tsubasa.json");

// gtest builds a new object for each test, so the fake server, its recorded requests and the
// io_context are never shared between tests.
struct Pixiv : PixivFixture, ::testing::Test {
    // pixiv_get expects a full URL, so the fake API origin is put in front of the path.
    Result<boost::json::value> get(PixivSource& src, const std::string& path = "/v1/ping") {
        return run(src.pixiv_get(api_origin + path));
    }
    Result<SearchPage> search(PixivSource& src, SearchQuery q, std::uint64_t page = 0) {
        return run(src.search(std::move(q), page));
    }
};

// Applied to token POSTs, API calls and image requests alike, since the source presents itself as
// the same app on all of them.
void expect_app_headers(const RecordedRequest& r) {
    EXPECT_EQ(header_of(r, "user-agent"), "PixivAndroidApp/5.0.234 (Android 11; Pixel 5)");
    EXPECT_EQ(header_of(r, "accept-language"), "en-us");
    EXPECT_EQ(header_of(r, "app-os"), "android");
    EXPECT_EQ(header_of(r, "app-os-version"), "11");
    EXPECT_EQ(header_of(r, "app-version"), "5.0.234");
}

TEST_F(Pixiv, TokenPostAndAppHeaders) {
    token_reply(FakeReply::json(gf::test::upstream_fixture("pixiv/auth_token_refresh_grant_azuline.json")));
    api("/v1/ping", FakeReply::json("{}"));
    auto src = make();
    ASSERT_TRUE(get(*src));
    // The second call must reuse the token from the first, which is why a single POST is expected
    // below.
    ASSERT_TRUE(get(*src));
    auto posts = token_posts();
    ASSERT_EQ(posts.size(), 1u);
    // Compares the whole body, so the order of the form fields matters as well as their values.
    EXPECT_EQ(posts[0].body,
              "client_id=MOBrBDS8blbauoSck0ZfDbtuzpyT&client_secret=lsJVgSN70ZlMHjFOAj3EyfAW6hS1ofnEuOudhhfa"
              "&grant_type=refresh_token&refresh_token=px-refresh&include_policy=true");
    EXPECT_EQ(header_of(posts[0], "content-type"), "application/x-www-form-urlencoded");
    // The client identifies itself through the form fields, so the token request carries no
    // authorization header.
    EXPECT_FALSE(has_header(posts[0], "authorization"));
    expect_app_headers(posts[0]);
    // The parsed document is a temporary that ends with this statement, so the token text has to
    // be copied into a string here.
    const std::string access =
        boost::json::parse(gf::test::upstream_fixture("pixiv/auth_token_refresh_grant_azuline.json")).at("access_token").as_string().c_str();
    for (auto& r : up.requests_to("/v1/ping")) {
        expect_app_headers(r);
        EXPECT_EQ(header_of(r, "authorization"), "Bearer " + access);
    }
}

TEST_F(Pixiv, RefreshMargin) {
    token_reply(px_token("tok"));
    api("/v1/ping", FakeReply::json("{}"));
    auto src = make();
    // Fetches a first token, so there is a cached one whose expiry the loop can move.
    ASSERT_TRUE(get(*src));
    struct Case {
        std::chrono::seconds left;
        bool refreshes;
    };
    // Exactly 300 s already counts as due, and by the time of the check slightly less is left. The
    // 330 s row has 30 s to spare, so a slow run does not push it under the margin.
    const Case cases[] = {{std::chrono::seconds(300), true}, {std::chrono::seconds(10), true},
                          {std::chrono::seconds(330), false}};
    for (const Case& c : cases) {
        run(src->token().set_expiry(Clock::now() + c.left));
        // Counted afresh for each row, because the first fetch and earlier rows have left their
        // own POSTs in the record.
        const auto before = token_posts().size();
        ASSERT_TRUE(get(*src));
        EXPECT_EQ(token_posts().size() - before, c.refreshes ? 1u : 0u) << c.left.count();
    }
    // A lifetime of 300 s or less is renewed on every call; 0 counts as 60 s.
    up.clear_requests();
    token_reply(px_token("short", 0));
    auto short_lived = make();
    ASSERT_TRUE(get(*short_lived));
    auto cached = run(short_lived->token().snapshot());
    ASSERT_TRUE(cached);
    // Checks for 50 s and not the full 60 s, which leaves 10 s for the time the test itself takes.
    EXPECT_GT(cached->expires_at, Clock::now() + std::chrono::seconds(50));
    ASSERT_TRUE(get(*short_lived));
    // The 60 s lifetime lies below the 300 s margin, so both calls renewed the token even though
    // the first one was still valid.
    EXPECT_EQ(token_posts().size(), 2u);
}

TEST_F(Pixiv, RefreshFailures) {
    const std::string invalid = gf::test::upstream_fixture("pixiv/auth_token_invalid_refresh_azuline.json");
    struct Case {
        FakeReply reply;
        std::string text;
    };
    // The status decides the kind of error: the same body is an authentication failure with
    // instructions at 400, but an upstream failure at 503. A 200 reply that lacks a required field
    // is a parse error, while one with an empty access token parses and is then refused as
    // unavailable. At most the first 160 bytes of a refused reply are quoted.
    const Case cases[] = {
        {FakeReply::json(invalid, 400), "endpoint requires authentication: pixiv token refresh refused (400 Bad "
                                        "Request): " + invalid.substr(0, 160) +
                                            " — the refresh token is no longer accepted; run py/pixiv_token.py again, "
                                            "put the new PIXIV_REFRESH_TOKEN in .env and restart"},
        {FakeReply::json(invalid, 503), "upstream returned 503: pixiv token refresh failed: " + invalid.substr(0, 160)},
        {FakeReply::json(gf::test::upstream_fixture("pixiv/auth_token_response_wrapper_only_everpcpc.json")),
         "failed to parse response body: pixiv token response: error decoding response body"},
        {FakeReply::json(R"({"access_token":"x"})"),
         "failed to parse response body: pixiv token response: error decoding response body"},
        {FakeReply::json(R"({"access_token":"","expires_in":3600})"),
         "endpoint requires authentication: pixiv access token unavailable"},
    };
    for (const Case& c : cases) {
        up.clear_requests();
        token_reply(c.reply);
        api("/v1/ping", FakeReply::json("{}"));
        // A new source for each row, so no token cached by an earlier row can hide the failure.
        auto src = make();
        auto r = get(*src);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.text);
        // Without a token the API must not be called at all.
        EXPECT_TRUE(up.requests_to("/v1/ping").empty());
        // The client secret is part of the POST body and must not show up in the error text.
        EXPECT_EQ(r.error().text().find("lsACyCD94"), std::string::npos);
    }
}

TEST_F(Pixiv, RejectedTokens) {
    const std::string oauth400 = gf::test::upstream_fixture("pixiv/error_400_oauth_invalid_request_tsubasa.json");
    struct Case {
        std::vector<FakeReply> replies;
        bool ok;
        std::size_t sends;
        std::size_t refreshes;
        std::uint16_t status;
    };
    // The counts include the first token fetch, so 2 refreshes mean one forced renewal. A 401 or
    // the recorded OAuth 400 triggers it, but a 400 with a different body does not and fails after
    // one send. In the last two rows the single listed reply answers both sends, which shows that
    // the renewal happens only once. Status is 0 in rows that succeed, where it is not compared.
    const Case cases[] = {
        {{FakeReply::json(oauth400, 400), FakeReply::json("{}")}, true, 2, 2, 0},
        {{FakeReply::json("{}", 401), FakeReply::json("{}")}, true, 2, 2, 0},
        {{FakeReply::json(R"({"error":"oauth failure"})", 400)}, false, 1, 1, 400},
        {{FakeReply::json("{}", 401)}, false, 2, 2, 401},
        {{FakeReply::json(oauth400, 400)}, false, 2, 2, 400},
    };
    for (const Case& c : cases) {
        up.clear_requests();
        // Two different tokens make it visible whether the repeated request carries the renewed
        // one.
        up.on_sequence("oauth.localhost", "/auth/token", {px_token("t1"), px_token("t2")});
        api_sequence("/v1/ping", c.replies);
        auto src = make();
        auto r = get(*src);
        EXPECT_EQ(r.has_value(), c.ok);
        auto sends = up.requests_to("/v1/ping");
        EXPECT_EQ(sends.size(), c.sends);
        EXPECT_EQ(token_posts().size(), c.refreshes);
        // Keeps sends[1] in bounds for the row with a single send.
        if (sends.size() == 2) {
            EXPECT_EQ(header_of(sends[1], "authorization"), "Bearer t2");
        }
        if (!r) {
            EXPECT_EQ(r.error().status(), c.status);
        }
    }
}

TEST_F(Pixiv, TransientRepliesAndTheirLimit) {
    token_reply(px_token("tok"));
    const std::string limited = gf::test::upstream_fixture("pixiv/error_rate_limit_issue535.json");
    // A Retry-After of 0 keeps the waits between attempts from slowing down the test.
    auto slow = with_header(FakeReply::json(limited, 429), "Retry-After", "0");
    // Three temporary failures followed by a success use up exactly the four sends a call may
    // make; /v1/limited below shows that no fifth one follows. The 502 body is not JSON, which
    // does not matter because the reply is retried, not parsed.
    api_sequence("/v1/ok", {slow, FakeReply::json("x", 502), slow, FakeReply::json("[]")});
    api("/v1/limited", slow);
    auto src = make();
    ASSERT_TRUE(get(*src, "/v1/ok"));
    EXPECT_EQ(up.requests_to("/v1/ok").size(), 4u);
    auto r = get(*src, "/v1/limited");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "upstream returned 429: pixiv 429 Too Many Requests: " + limited.substr(0, 160));
    EXPECT_EQ(up.requests_to("/v1/limited").size(), 4u);
}

TEST_F(Pixiv, ExpiredTokenIsRefreshedAndOversizedRepliesRefused) {
    up.on_sequence("oauth.localhost", "/auth/token", {px_token("t1"), px_token("t2")});
    api("/v1/ping", FakeReply::json("{}"));
    FakeReply huge;
    // 32 << 20 is 33554432 bytes, the limit quoted in the error text, so this body is one byte too
    // long.
    huge.stream_bytes = (32ull << 20) + 1;
    api("/v1/huge", huge);
    auto src = make();
    ASSERT_TRUE(get(*src));
    // The app API answers a token it no longer accepts with its recorded 400.
    bearer.revoke();
    ASSERT_TRUE(get(*src));
    auto sends = up.requests_to("/v1/ping");
    // The first call took one send. The second took two: one refused with t1 and its repeat with
    // t2.
    ASSERT_EQ(sends.size(), 3u);
    EXPECT_EQ(header_of(sends[2], "authorization"), "Bearer t2");
    EXPECT_EQ(bearer.refused(), 1u);

    auto r = get(*src, "/v1/huge");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "response too large (> 33554432 bytes): " + api_origin + "/v1/huge");
    // An oversized reply is final; asking again would only bring the same body.
    EXPECT_EQ(up.requests_to("/v1/huge").size(), 1u);
}

TEST_F(Pixiv, EmptySuccessBodyIsAParseError) {
    token_reply(px_token("tok"));
    api("/v1/empty", FakeReply::text(""));
    auto src = make();
    auto r = get(*src, "/v1/empty");
    ASSERT_FALSE(r);
    // Only the start and the end are compared, because the JSON parser's own message stands
    // between them. Nothing follows "body: " as the reply was empty.
    EXPECT_TRUE(r.error().text().starts_with("failed to parse response body: pixiv json (" + api_origin + "/v1/empty): "));
    EXPECT_TRUE(r.error().text().ends_with(" — body: "));
}

TEST_F(Pixiv, TokenNeverLeavesTheApiHost) {
    token_reply(px_token("secret-access"));
    api("/v1/moved", FakeReply::redirect(up.origin("i.localhost") + "/landing"));
    up.on("i.localhost", "/landing", FakeReply::json("{}"));
    auto src = make();
    // The redirect is followed and the call succeeds; only the token is left behind when the host
    // changes.
    ASSERT_TRUE(get(*src, "/v1/moved"));
    auto landing = up.requests_to("/landing");
    ASSERT_EQ(landing.size(), 1u);
    EXPECT_FALSE(has_header(landing[0], "authorization"));
}

TEST_F(Pixiv, SearchPageFromRecordedReply) {
    token_reply(px_token("tok"));
    api("/v1/search/illust", FakeReply::json(kSearch));
    auto src = make();
    SearchQuery q;
    q.tag = "original";
    q.match_mode = MatchMode::Exact;
    q.sort = SortOrder::Popular;
    q.since = "2017-01-01";
    q.until = "2017-02-11";
    q.minfav = 1;
    auto page = search(*src, q, 1);
    ASSERT_TRUE(page) << page.error().text();
    auto calls = up.requests_to("/v1/search/illust");
    ASSERT_EQ(calls.size(), 1u);
    // Page 1 becomes offset 30, as pages hold 30 works and are counted from 0. minfav is missing
    // from the request, since that filter is applied to the reply.
    EXPECT_EQ(calls[0].target,
              "/v1/search/illust?word=original&search_target=exact_match_for_tags&sort=popular_desc&offset=30"
              "&filter=for_ios&start_date=2017-01-01&end_date=2017-02-11");
    // Counts the works as received, before the bookmark filter, so it stays at 30 even though
    // fewer items come out.
    EXPECT_EQ(page->raw_count, 30u);
    EXPECT_FALSE(page->is_last);
    // minfav 1 drops the works nobody bookmarked yet.
    EXPECT_LT(page->items.size(), 106u);
    for (auto& item : page->items) EXPECT_GE(item.meta.at("total_bookmarks").to_number<std::uint64_t>(), 1u);

    api("/v1/user/illusts", FakeReply::json(gf::test::upstream_fixture("pixiv/search_illust_2021_azuline.json")));
    auto last = search(*src, by_creator("pixiv", "10"));
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->is_last);  // next_url is null
    // A creator query goes to a different endpoint, with the creator's id as user_id and page 0 as
    // offset 0.
    EXPECT_EQ(up.requests_to("/v1/user/illusts")[0].target, "/v1/user/illusts?user_id=10&offset=0&filter=for_ios");
}

TEST_F(Pixiv, SearchesAnsweredWithoutRequest) {
    auto src = make();
    // At 30 works a page, page 167 would begin at offset 5010. The source answers it with an empty
    // last page, not an error.
    auto past = search(*src, SearchQuery{}, 167);
    ASSERT_TRUE(past);
    EXPECT_TRUE(past->is_last);
    EXPECT_EQ(past->raw_count, 0u);
    // The creator id must be a number; anything else is refused before sending and reported as a
    // transport error.
    auto refused = search(*src, by_creator("pixiv", "abc"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_transport());
    // Covers every host, so not even a token was fetched for these two searches.
    EXPECT_TRUE(up.requests().empty());
}

TEST_F(Pixiv, UnreadableSearchReply) {
    token_reply(px_token("tok"));
    // A query with neither tag nor creator is sent to the recommendations endpoint. The reply is
    // valid JSON of the wrong shape, so the record reader's message appears behind the source's
    // own prefix.
    api("/v1/illust/recommended", FakeReply::json(R"({"illusts":null})"));
    auto src = make();
    auto r = search(*src, SearchQuery{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "failed to parse response body: pixiv search response: invalid type: null, expected a sequence");
}

TEST_F(Pixiv, DownloadsAndProbes) {
    std::string img = up.origin("i.pximg.localhost");
    up.on("i.pximg.localhost", "/p0.jpg", FakeReply::text("JPEG", 200, "image/jpeg"));
    up.on("i.pximg.localhost", "/moved.jpg", FakeReply::redirect(img + "/p0.jpg"));
    up.on("i.pximg.localhost", "/deny.jpg", FakeReply::text("no", 403));
    auto src = make();

    SourceItem item;
    item.id = "pixiv:1:0";
    item.image_url = img + "/moved.jpg";
    // Both settings of full lead to the same image here, as the item has only one URL.
    for (bool full : {true, false}) {
        auto got = run(src->fetch_image(item, full));
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(got->bytes, "JPEG");
        // Stays the URL that was asked for, although the bytes came from the redirect target; the
        // probe below reports the target instead.
        EXPECT_EQ(got->served_url, item.image_url);
    }
    item.image_url = img + "/deny.jpg";
    auto denied = run(src->fetch_image(item, false));
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().text(), "upstream returned 403: pixiv image fetch 403 Forbidden: " + img + "/deny.jpg");

    auto probe = run(src->probe(img + "/moved.jpg"));
    ASSERT_TRUE(probe) << probe.error().text();
    EXPECT_EQ(probe->final_url, img + "/p0.jpg");
    EXPECT_EQ(probe->attempts.at(0).url, img + "/p0.jpg");
    // The duration varies from run to run and is matched by pattern, while the 4 bytes are the
    // length of "JPEG".
    EXPECT_TRUE(std::regex_match(probe->attempts[0].outcome, std::regex(R"(ok \(4 bytes in \d+ ms\))")));
    auto deny_probe = run(src->probe(img + "/deny.jpg"));
    ASSERT_FALSE(deny_probe);
    EXPECT_EQ(deny_probe.error().text(), "upstream returned 403: pixiv probe 403 Forbidden: " + img + "/deny.jpg");

    // Includes the second request after each redirect, so the referer and app headers must survive
    // the hop.
    for (auto& r : up.requests()) {
        EXPECT_EQ(header_of(r, "referer"), "https://www.pixiv.net/");
        EXPECT_FALSE(has_header(r, "authorization"));
        expect_app_headers(r);
    }
    // Images need no login: no token endpoint reply was registered, and the source never asked for
    // one.
    EXPECT_TRUE(token_posts().empty());

    up.clear_requests();
    // Only the leading "http" is checked, so "htt" falls one letter short and the ftp address does
    // not match, while "httpx" further down gets through.
    for (std::string bad : {"", "ftp://i.pximg.localhost/p0.jpg", "htt"}) {
        auto r = run(src->probe(bad));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "pixiv probe expects a full URL, got: " + bad);
    }
    EXPECT_TRUE(up.requests().empty());
    auto odd = run(src->probe("httpx"));  // passes the check, fails when sent
    ASSERT_FALSE(odd);
    // Without a usable host the request fails on sending, so the error is a transport error and
    // not the message about a full URL.
    EXPECT_TRUE(odd.error().is_transport());
}

}  // namespace
}  // namespace gf::client::test
