/*
 * Runs searches against a fake upstream and checks both ends: the requests that arrived, with
 * their paths, queries, headers, counts and times, and the page or error handed back. A test
 * registers its replies on f.up first, then calls f.search, then reads the recorded requests.
 * Settings such as retries, timeout and page delay are changed through a callback given to the
 * fixture. Timing checks use lower bounds on arrival times, so a slow machine does not fail them.
 */
#include "client_fixture.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

using namespace gf::client;
using gf::client::test::KemonoFixture;
using gf::client::test::posts_json;
using gf::test::FakeReply;
using namespace std::chrono_literals;

namespace {

// A post without files, which therefore yields no hits. The extra text is spliced in right after
// the service value, so it must begin with a comma.
std::string post(int id, const std::string& extra = "") {
    return "{\"id\":\"" + std::to_string(id) + "\",\"user\":\"u1\",\"service\":\"patreon\"" + extra + "}";
}

std::vector<std::string> posts(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(post(i));
    return out;
}

SearchQuery tag(std::string t) {
    SearchQuery q;
    q.tag = std::move(t);
    return q;
}

}  // namespace

TEST(KemonoSearch, PagingKeysAndHeaders) {
    KemonoFixture f;
    f.up.on("*", "/api/v1/posts", FakeReply::json(posts_json(posts(50))));
    auto q = tag("stone");
    // None of these four settings reaches the upstream: the expected queries below hold only the
    // offset, the text and the tag.
    q.since = "2020-01-01";
    q.minfav = 5;
    q.sort = SortOrder::Popular;
    q.match_mode = MatchMode::Exact;
    ASSERT_TRUE(f.search(q, 0));
    ASSERT_TRUE(f.search(q, 3));
    SearchQuery both = tag("a b");
    both.text = "big cat&co";
    ASSERT_TRUE(f.search(both, 1));

    auto reqs = f.up.requests_to("/api/v1/posts");
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].query, "o=0&tag=stone");
    // The offset is the page number times 50, so page 3 asks for o=150.
    EXPECT_EQ(reqs[1].query, "o=150&tag=stone");
    // Values are form encoded, with a space as + and an ampersand as %26, so the text cannot split
    // into a second parameter.
    EXPECT_EQ(reqs[2].query, "o=50&q=big+cat%26co&tag=a+b");
    EXPECT_EQ(reqs[0].header("accept"), "text/css");
    EXPECT_NE(reqs[0].header("user-agent").find("Chrome/120.0.0.0"), std::string::npos);
}

TEST(KemonoSearch, CreatorScope) {
    KemonoFixture f;
    // Scope parts are percent-encoded as single path segments, so the slash in a/b becomes %2F and
    // does not add a path level.
    f.up.on("*", "/api/v1/fan%20box/user/a%2Fb/posts",
            FakeReply::json(gf::test::upstream_fixture("kemono/creator_posts_doc_example.json")));
    SearchQuery q;
    q.creator = CreatorScope{"fan box", "a/b"};
    q.tag = "x";
    auto page = f.search(q);
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ(f.up.requests().back().query, "o=0&tag=x");
    // raw_count counts posts while items counts files, hence 2 against 4. Two posts are fewer than
    // a full 50, so the page is the last.
    EXPECT_EQ(page->raw_count, 2u);
    EXPECT_TRUE(page->is_last);
    ASSERT_EQ(page->items.size(), 4u);  // one main file, then a post with a main file and two attachments
    // The id joins the source, service, user, post id and file index. The user comes from the post
    // in the reply, not from the a/b of the scope.
    EXPECT_EQ(page->items[0].id, "kemono:fanbox:6570768:1836570:0");
    EXPECT_EQ(page->items[3].id, "kemono:fanbox:6570768:1836649:2");
    EXPECT_EQ(page->items[0].ext, "jpg");
    EXPECT_EQ(page->items[0].image_url,
              f.up.origin() + "/5c/98/5c984d1f62f0990a0891d8fa359aecdff6ac1e26ac165ba7bb7f31cc99e7a674.jpg");
    EXPECT_EQ(page->items[0].meta.at("referer").as_string(), f.up.origin() + "/fanbox/user/6570768/post/1836570");
    EXPECT_TRUE(page->items[0].tags.contains("fanbox"));

    SearchQuery no_service;
    no_service.creator = CreatorScope{"", "123"};
    auto refused = f.search(no_service);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "kemono creator scope needs a service: use `creator:<service>:123` (e.g. creator:fanbox:123)");
    // Still one request, the one from the first search: a scope without a service is refused
    // before anything is sent.
    EXPECT_EQ(f.up.requests().size(), 1u);

    // An object where the creator endpoint answers a bare array.
    f.up.on("*", "/api/v1/fanbox/user/9/posts", FakeReply::json(R"({"posts":[]})"));
    no_service.creator->service = "fanbox";
    no_service.creator->id = "9";
    auto wrong = f.search(no_service);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind(), ClientError::Kind::Parse);
}

TEST(KemonoSearch, HitMapping) {
    KemonoFixture f;
    // File indexes count every entry, used or not: main.PNG is 0, pack.zip 1, b.jpg 2, the repeat
    // 3, c.webp 4 and the entry without a path 5. The zip, the repeat and the pathless entry give
    // no hit, so the ids end in 0, 2 and 4. The repeat is recognised although its path carries an
    // extra /data prefix.
    std::string p = post(5, R"(,"title":"Stone statue","published":"2024-01-01",
        "file":{"name":"main.PNG","path":"/ab/cd/main.PNG"},
        "attachments":[{"name":"pack.zip","path":"/x/pack.zip"},{"name":"b.jpg","path":"x/b.jpg"},
                       {"name":"again","path":"/data/ab/cd/main.PNG"},{"path":"https://other.example/c.webp"},
                       {"name":"nopath"}])");
    f.up.on("*", "/api/v1/posts", FakeReply::json(posts_json({p, post(6)})));
    auto page = f.search(tag("stone"));
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ(page->raw_count, 2u);
    EXPECT_TRUE(page->is_last);
    ASSERT_EQ(page->items.size(), 3u);
    auto& main = page->items[0];
    EXPECT_EQ(main.id, "kemono:patreon:u1:5:0");
    EXPECT_EQ(main.ext, "png");
    // Comparing the serialized text fixes the key order and rules out extra keys, as well as
    // checking the values. The filename keeps its capitals even though ext is lowercased.
    EXPECT_EQ(boost::json::serialize(main.meta),
              R"({"creator":"u1","filename":"main.PNG","post_id":"5","published":"2024-01-01","referer":")" +
                  f.up.origin() +
                  R"(/patreon/user/u1/post/5","service":"patreon","source_path":"/ab/cd/main.PNG","title":"Stone statue"})");
    EXPECT_EQ(page->items[1].id, "kemono:patreon:u1:5:2");
    // The source path x/b.jpg has no leading slash, so one is added when it is joined to the
    // origin. An absolute URL, as in the next hit, is kept as it is.
    EXPECT_EQ(page->items[1].image_url, f.up.origin() + "/x/b.jpg");
    EXPECT_EQ(page->items[2].id, "kemono:patreon:u1:5:4");
    EXPECT_EQ(page->items[2].image_url, "https://other.example/c.webp");
    // Tags are worked out per post, so hits from the same post carry equal sets.
    EXPECT_EQ(main.tags, page->items[1].tags);
    EXPECT_TRUE(main.tags.contains("stone") && main.tags.contains("statue") && main.tags.contains("patreon"));
}

TEST(KemonoSearch, PageEnds) {
    KemonoFixture f;
    // The offset selects the reply: a full page, a page one post short, an empty list, then an
    // object with no `posts` key.
    f.up.on("*", "/api/v1/posts", [](const gf::test::RecordedRequest& r) {
        auto o = r.param("o").value_or("0");
        if (o == "0") return FakeReply::json(posts_json(posts(50)));
        if (o == "50") return FakeReply::json(posts_json(posts(49)));
        if (o == "100") return FakeReply::json(R"({"posts":[]})");
        return FakeReply::json("{}");
    });
    auto full = f.search(tag("a"), 0);
    ASSERT_TRUE(full);
    // The end is judged by the number of posts, not hits. These 50 posts have no files, so items
    // is empty and yet more pages may follow; a caller must look at is_last.
    EXPECT_FALSE(full->is_last);
    EXPECT_EQ(full->raw_count, 50u);
    EXPECT_TRUE(full->items.empty());
    EXPECT_TRUE(f.search(tag("a"), 1)->is_last);
    auto empty = f.search(tag("a"), 2);
    EXPECT_EQ(empty->raw_count, 0u);
    EXPECT_TRUE(empty->is_last);
    auto missing = f.search(tag("a"), 3);
    EXPECT_EQ(missing->raw_count, 0u);
    EXPECT_TRUE(missing->is_last);
}

TEST(KemonoSearch, RetriesWithBackoffThenSucceeds) {
    KemonoFixture f([](ClientConfig& c) { c.max_retries = 3; });
    // Three retries would allow four sends, but the third reply succeeds, so exactly three
    // requests are expected.
    f.up.on_sequence("*", "/api/v1/posts",
                     {FakeReply::text("busy", 503), FakeReply::text("busy", 503), FakeReply::json(posts_json({}))});
    auto page = f.search(tag("a"));
    ASSERT_TRUE(page) << page.error().text();
    auto reqs = f.up.requests();
    ASSERT_EQ(reqs.size(), 3u);
    // Backoff of 2 and 4 units (10 ms each here).
    EXPECT_GE(reqs[1].at - reqs[0].at, 20ms);
    EXPECT_GE(reqs[2].at - reqs[1].at, 40ms);
}

TEST(KemonoSearch, RetryAfterIsHonoured) {
    // The last fixture argument is the length of one delay unit. The ordinary first backoff would
    // be 2 units, or 100 ms, so a gap of 250 ms can only come from the header.
    KemonoFixture f([](ClientConfig& c) { c.max_retries = 3; }, 50ms);
    FakeReply limited = FakeReply::text("slow down", 429);
    limited.headers.emplace_back("Retry-After", "5");
    f.up.on_sequence("*", "/api/v1/posts", {limited, FakeReply::json(posts_json({}))});
    ASSERT_TRUE(f.search(tag("a")));
    auto reqs = f.up.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_GE(reqs[1].at - reqs[0].at, 250ms);  // 5 units of 50 ms
}

TEST(KemonoSearch, FinalErrors) {
    // With 3 retries, a 500 is sent 1 + 3 = 4 times and the last body, e4, is the one reported.
    // The 404, 403 and 418 replies are final at once, so they count one send despite the same
    // setting.
    struct Case {
        unsigned retries;
        std::vector<FakeReply> replies;
        std::size_t sends;
        // A string in the JSON `error` field becomes the message. When that field is not a string,
        // as in {"error":5}, the raw body is quoted instead. Quoted bodies stop at 160 characters,
        // so 300 x's shrink to 160.
        std::string text;
    } cases[] = {
        {0, {FakeReply::text("busy", 503)}, 1, "upstream returned 503: busy"},
        {3, {FakeReply::text("e1", 500), FakeReply::text("e2", 500), FakeReply::text("e3", 500),
             FakeReply::text("e4", 500)}, 4, "upstream returned 500: e4"},
        {3, {FakeReply::json(gf::test::upstream_fixture("kemono/error_404_creator_not_found_doc_example.json"), 404)},
         1, "upstream returned 404: Creator not found."},
        {3, {FakeReply::json(R"({"error":5})", 404)}, 1, R"(upstream returned 404: {"error":5})"},
        {3, {FakeReply::text("forbidden", 403)}, 1, "upstream returned 403: forbidden"},
        {3, {FakeReply::text(std::string(300, 'x'), 418)}, 1, "upstream returned 418: " + std::string(160, 'x')},
    };
    for (auto& c : cases) {
        KemonoFixture f([&](ClientConfig& cfg) { cfg.max_retries = c.retries; });
        f.up.on_sequence("*", "/api/v1/posts", c.replies);
        auto r = f.search(tag("a"));
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().text(), c.text);
        EXPECT_EQ(f.up.requests().size(), c.sends) << c.text;
    }
}

// Whatever status a challenge page comes with (403; 429 from DDoS-Guard and
// 503 from Cloudflare once their retries are spent), and a page that starts
// with a byte order mark, the reply names the likely cause.
TEST(KemonoSearch, ChallengePagesGetTheChallengeHint) {
    struct Case {
        unsigned status;
        std::string body;
        // The quoted start leaves out the leading newline or byte order mark and is cut at 160
        // characters. In the first case the markup takes 40 of them, which leaves room for 120
        // x's.
        std::string starts;
    } cases[] = {
        {403, "\n<!DOCTYPE html><title>DDoS-Guard</title>" + std::string(300, 'x'),
         "<!DOCTYPE html><title>DDoS-Guard</title>" + std::string(120, 'x')},
        {503, "<!DOCTYPE html><html><head><title>Just a moment...</title>", "<!DOCTYPE html><html><head><title>Just a moment...</title>"},
        {429, "<html><title>DDoS-Guard</title></html>", "<html><title>DDoS-Guard</title></html>"},
        {403, "\xEF\xBB\xBF<html>Access denied</html>", "<html>Access denied</html>"},
    };
    for (const auto& c : cases) {
        KemonoFixture f([](ClientConfig& cfg) { cfg.max_retries = 1; });
        f.up.on("*", "/api/v1/posts", FakeReply::text(c.body, c.status, "text/html"));
        auto r = f.search(tag("a"));
        ASSERT_FALSE(r) << c.status;
        EXPECT_EQ(r.error().status(), c.status);
        EXPECT_EQ(r.error().text(),
                  "upstream returned " + std::to_string(c.status) + ": " + f.up.origin() +
                      "/api/v1/posts: upstream served HTML, not JSON — this is usually a DDoS-Guard / Cloudflare "
                      "challenge page or a wrong API_BASE_URL. Open the URL in a browser to confirm. (body starts: " +
                      c.starts + ")");
        // With one retry, the 429 and 503 pages are requested twice, while a 403 is final after
        // the first request.
        EXPECT_EQ(f.up.requests().size(), c.status == 403 ? 1u : 2u) << c.status;
    }
}

TEST(KemonoSearch, BodyProblemsBecomeParseErrors) {
    struct Case {
        FakeReply reply;
        // The text that must follow the path directly, which also shows that parse errors name the
        // URL without its query.
        std::string starts;
    } cases[] = {
        {FakeReply::json(""), ": upstream returned an empty body ("},
        {FakeReply::text("\n<!DOCTYPE html><title>DDoS-Guard</title>", 200, "text/html"),
         ": upstream served HTML, not JSON"},
        {FakeReply::json(R"({"posts":[{"id":1}]})"), ": invalid type: integer `1`, expected a string"},
    };
    for (auto& c : cases) {
        KemonoFixture f;
        f.up.on("*", "/api/v1/posts", c.reply);
        auto r = f.search(tag("a"));
        ASSERT_FALSE(r);
        // rfind with position 0 matches only at the start, so this is a prefix test; the rest of
        // the message is left open.
        EXPECT_EQ(r.error().text().rfind("failed to parse response body: " + f.up.origin() + "/api/v1/posts" + c.starts, 0),
                  0u)
            << r.error().text();
    }
}

TEST(KemonoSearch, TransportFailures) {
    // Too many redirects: never retried.
    {
        KemonoFixture f([](ClientConfig& c) { c.max_retries = 3; });
        // The redirect points back to its own path, so the chain ends only at the redirect limit.
        // If the failure were retried, 3 retries would make 24 requests instead of 6.
        f.up.on("*", "/api/v1/posts", FakeReply::redirect("/api/v1/posts"));
        auto r = f.search(tag("a"));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is_transport());
        EXPECT_EQ(r.error().text().rfind("HTTP request failed: ", 0), 0u) << r.error().text();
        EXPECT_EQ(f.up.requests().size(), 6u);  // the first request and five redirects
    }
    // A timeout counts as an attempt and is retried.
    {
        // The stalled first reply uses up the one-second timeout, so this block takes about a
        // second. The single retry then gets the good reply, which makes two requests.
        KemonoFixture f([](ClientConfig& c) {
            c.max_retries = 1;
            c.request_timeout_secs = 1;
        });
        FakeReply stall;
        stall.stall = true;
        f.up.on_sequence("*", "/api/v1/posts", {stall, FakeReply::json(posts_json({}))});
        ASSERT_TRUE(f.search(tag("a")));
        EXPECT_EQ(f.up.requests().size(), 2u);
    }
    // A refused connection with no retries left.
    {
        boost::asio::io_context io;
        // Port 0 lets the system pick a free port. Closing the acceptor leaves nothing listening
        // there, so a connection to it is refused.
        boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        auto port = probe.local_endpoint().port();
        probe.close();
        auto c = ClientConfig::defaults();
        c.api_base_url = boost::urls::url("http://127.0.0.1:" + std::to_string(port) + "/");
        c.max_retries = 0;
        auto s = *KemonoSource::create(io.get_executor(), c);
        auto r = gf::test::run_async(io, s->search(tag("a"), 0));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text().rfind("connection failed (check API_BASE_URL and network): ", 0), 0u);
        // Connection errors quote the full URL including the query, unlike the parse errors above.
        EXPECT_NE(r.error().text().find("[url: http://127.0.0.1:" + std::to_string(port) + "/api/v1/posts?o=0&tag=a]"),
                  std::string::npos)
            << r.error().text();
    }
}

TEST(KemonoSearch, OversizedApiReplyIsRefused) {
    KemonoFixture f;
    FakeReply big;
    // One byte over the limit: 32 << 20 is 33554432, the figure quoted in the error.
    big.stream_bytes = (32u << 20) + 1;
    f.up.on("*", "/api/v1/posts", big);
    auto r = f.search(tag("a"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "response too large (> 33554432 bytes): " + f.up.origin() + "/api/v1/posts?o=0&tag=a");
}

TEST(KemonoSearch, BasePathAndTrailingSlash) {
    // Both spellings of the base path must lead to /mirror/api/v1/posts, with the slash neither
    // doubled nor lost.
    for (std::string base : {"/mirror", "/mirror/"}) {
        KemonoFixture f([&](ClientConfig& c) { c.api_base_url.set_path(base); });
        f.up.on("*", "/mirror/api/v1/posts", FakeReply::json(posts_json({})));
        ASSERT_TRUE(f.search(tag("a"))) << base;
    }
}

TEST(KemonoSearch, ConcurrentSearchesArePaced) {
    KemonoFixture f([](ClientConfig& c) { c.min_page_delay_ms = 200; });
    f.up.on("*", "/api/v1/posts", FakeReply::json(posts_json({})));
    // Taken before any search starts, so the first slot cannot lie before it and the bounds below
    // hold.
    const auto t0 = std::chrono::steady_clock::now();
    // The lambda is called inside the argument, so its closure lives until run returns. The
    // coroutine reaches f through that closure, so calling a temporary lambda in an earlier
    // statement would leave the captures dangling.
    f.run([&]() -> boost::asio::awaitable<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        // All three searches run together on one source and share its pacing, so with a 200 ms
        // delay their slots fall at 0, 200 and 400 ms.
        co_await (f.source->search(tag("a"), 0) && f.source->search(tag("b"), 0) && f.source->search(tag("c"), 0));
    }());
    auto reqs = f.up.requests();
    ASSERT_EQ(reqs.size(), 3u);
    // The searches may reach the upstream in any order, so requests are ordered by arrival before
    // being matched to slots.
    std::sort(reqs.begin(), reqs.end(), [](auto& a, auto& b) { return a.at < b.at; });
    // Slot k is k intervals after the first, which is not before t0: no
    // request arrives earlier than its slot, whereas one that arrives late
    // (a busy machine) shortens the gap after it.
    EXPECT_GE(reqs[1].at - t0, 200ms);
    EXPECT_GE(reqs[2].at - t0, 400ms);
}

namespace {

// Whether a search finished before `limit` ran out (it is dropped then).
boost::asio::awaitable<bool> finished_within(KemonoFixture& f, std::chrono::milliseconds limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    // The || operator waits for whichever side finishes first and cancels the other. The result is
    // a variant whose index 0 means that the search won.
    auto raced = co_await (f.source->search(tag("b"), 0) || timer.async_wait(boost::asio::use_awaitable));
    co_return raced.index() == 0;
}

}  // namespace

TEST(KemonoSearch, HugePageDelaysPaceInsteadOfWrapping) {
    // Past the clock's range a delay means "practically never again", not "at once".
    for (std::uint64_t delay : {9223372036854ull, 9223372036855ull, 9223372036854775808ull, 18446744073709551615ull}) {
        KemonoFixture f([delay](ClientConfig& c) { c.min_page_delay_ms = delay; });
        f.up.on("*", "/api/v1/posts", FakeReply::json(posts_json({})));
        // The first search has nothing to wait for and must go straight through. The second must
        // still be waiting after 300 ms and must not have sent its request.
        ASSERT_TRUE(f.search(tag("a"))) << delay;
        EXPECT_FALSE(f.run(finished_within(f, 300ms))) << delay;
        EXPECT_EQ(f.up.requests().size(), 1u) << delay;
        // The configured delay is reported back unchanged, even when it is beyond what the clock
        // can represent.
        EXPECT_EQ(f.source->min_page_delay_ms(), delay);
    }
}

TEST(KemonoSearch, UpstreamTextInErrorsIsCut) {
    // A post field of the wrong type carrying 2 MB: the error quotes the
    // 160-character preview of it, never the whole string.
    KemonoFixture f;
    const std::string huge(2'000'000, 'q');
    // A string stands where the attachments array belongs, so the type error has the whole 2 MB
    // value at hand to quote.
    f.up.on("*", "/api/v1/posts", FakeReply::json(R"({"posts":[{"id":"1","attachments":")" + huge + R"("}]})"));
    auto r = f.search(tag("a"));
    ASSERT_FALSE(r);
    const std::string& text = r.error().text();
    // The bound leaves room for the prefix, the URL and the 160 quoted characters, yet fails if
    // any large part of the value gets through.
    EXPECT_LT(text.size(), 1000u) << text.size();
    EXPECT_NE(text.find("invalid type: string \"" + huge.substr(0, 160) + "\", expected"), std::string::npos)
        << text.substr(0, 400);
}
