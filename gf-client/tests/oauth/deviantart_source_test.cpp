// DeviantArt search, tag hydration, image download and probe against a fake site.
#include "oauth_fixture.hpp"

#include <regex>

namespace gf::client::test {
namespace {

struct DeviantArtSearch : DeviantArtFixture, ::testing::Test {
    DeviantArtSearch() { token_reply(da_token("tok")); }

    Result<SearchPage> search(DeviantArtSource& src, SearchQuery q, std::uint64_t page = 0) {
        return run(src.search(std::move(q), page));
    }
};

SearchQuery tag(std::string t) {
    SearchQuery q;
    q.tag = std::move(t);
    return q;
}

const std::string kGallery = gf::test::upstream_fixture("deviantart/gallery_all_aycabta.json");

TEST_F(DeviantArtSearch, TagPageIsHydratedInOneRequest) {
    api("/browse/tags", FakeReply::json(kGallery));
    api("/deviation/metadata", FakeReply::json(R"({"metadata":[
        {"deviationid":"958D3E3B-1E8A-0C7C-158D-B2F1A7F914B2","tags":[{"tag_name":"Fan Art"},{"tag_name":"fennel"}]}]})"));
    auto src = make();
    auto page = search(*src, tag("Fan-Art"), 2);
    ASSERT_TRUE(page) << page.error().text();

    auto browse = api_calls("/browse/tags");
    ASSERT_EQ(browse.size(), 1u);
    EXPECT_EQ(browse[0].target, "/api/v1/oauth2/browse/tags?tag=fanart&offset=100&limit=50&mature_content=true");
    auto meta = api_calls("/deviation/metadata");
    ASSERT_EQ(meta.size(), 1u);
    EXPECT_TRUE(meta[0].target.starts_with(
        "/api/v1/oauth2/deviation/metadata?mature_content=true&deviationids%5B%5D=958D3E3B-1E8A-0C7C-158D-B2F1A7F914B2&"));
    EXPECT_EQ(std::count(meta[0].target.begin(), meta[0].target.end(), '&'), 10);  // ten ids
    // Both requests go to the API origin with the bearer; nothing was refused
    // and no second refresh spent (and rotated) the refresh token.
    EXPECT_EQ(header_of(browse[0], "authorization"), "Bearer tok");
    EXPECT_EQ(header_of(meta[0], "authorization"), "Bearer tok");
    EXPECT_EQ(bearer.refused(), 0u);
    EXPECT_EQ(token_posts().size(), 1u);

    EXPECT_EQ(page->raw_count, 10u);
    EXPECT_FALSE(page->is_last);
    ASSERT_EQ(page->items.size(), 10u);
    const SourceItem& first = page->items[0];
    EXPECT_EQ(first.id, "deviantart:958D3E3B-1E8A-0C7C-158D-B2F1A7F914B2");
    EXPECT_TRUE(first.tags.count("fan art"));
    EXPECT_TRUE(first.tags.count("fennel"));
    EXPECT_TRUE(first.tags.count("pardoner"));
    EXPECT_EQ(first.meta.at("referer").as_string(), site + "/");
    EXPECT_FALSE(page->items[1].tags.count("fennel"));
}

TEST_F(DeviantArtSearch, HydrationFailureKeepsThePage) {
    struct Case {
        FakeReply meta;
    };
    const Case cases[] = {{FakeReply::json("{}", 404)}, {FakeReply::json(R"({"metadata":null})")}};
    for (const Case& c : cases) {
        api("/gallery/all", FakeReply::json(kGallery));
        api("/deviation/metadata", c.meta);
        auto src = make();
        auto page = search(*src, by_creator("deviantart", "Ray-kbys"));
        ASSERT_TRUE(page) << page.error().text();
        EXPECT_EQ(page->items.size(), 10u);
        EXPECT_EQ(page->items[0].tags, (std::set<std::string>{"pardoner", "fennel", "ray", "kbys", "deviantart"}));
    }
    auto gallery = api_calls("/gallery/all");
    ASSERT_FALSE(gallery.empty());
    EXPECT_EQ(gallery[0].target, "/api/v1/oauth2/gallery/all?username=Ray-kbys&offset=0&limit=50&mature_content=true");
}

TEST_F(DeviantArtSearch, TaggedPageNeedsNoMetadata) {
    api("/browse/tags", FakeReply::json(R"({"has_more":false,"results":[
        {"deviationid":"a","content":{"src":"https://img.example/a.png"},"tags":[{"tag_name":"cat"}]}]})"));
    auto src = make();
    auto page = search(*src, tag("cat"));
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->is_last);
    EXPECT_TRUE(api_calls("/deviation/metadata").empty());
}

TEST_F(DeviantArtSearch, DailyDeviationsAreOnePage) {
    api("/browse/dailydeviations", FakeReply::json(kGallery));  // has_more is true in this reply
    api("/deviation/metadata", FakeReply::json("{}"));
    auto src = make();
    SearchQuery text_only;
    text_only.text = "ignored";
    auto page = search(*src, text_only, 3);
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_TRUE(page->is_last);
    EXPECT_EQ(page->raw_count, 10u);
    auto calls = api_calls("/browse/dailydeviations");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].target, "/api/v1/oauth2/browse/dailydeviations?mature_content=true");
}

TEST_F(DeviantArtSearch, QueriesServedWithoutAnyRequest) {
    auto src = make();
    const SearchQuery queries[] = {tag("猫"), by_creator("pixiv", "1"),
                                   by_creator("deviantart", "")};
    for (const auto& q : queries) {
        auto page = search(*src, q);
        ASSERT_TRUE(page);
        EXPECT_TRUE(page->items.empty());
        EXPECT_EQ(page->raw_count, 0u);
        EXPECT_TRUE(page->is_last);
    }
    EXPECT_TRUE(up.requests().empty());
}

TEST_F(DeviantArtSearch, UnreadablePageIsAParseError) {
    api("/browse/tags", FakeReply::json(R"({"results":null})"));
    auto src = make();
    auto page = search(*src, tag("cat"));
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().text(),
              "failed to parse response body: deviantart browse response: invalid type: null, expected a sequence");
}

TEST_F(DeviantArtSearch, MultiTagQueryKeepsItsHydratedMatches) {
    // A second query tag can only match through the site tags that hydration
    // brings, and hydration only works with the bearer the API demands.
    token_reply(da_token("tok", "rotated-1"));
    api("/browse/tags", FakeReply::json(kGallery));
    // The recorded entry with site tags, put on the first deviation of the page.
    std::string meta = gf::test::upstream_fixture("deviantart/deviation_metadata_with_tags_deviantartfs.json");
    const std::string recorded_id = "B116E203-3558-53F8-1FE8-A3E3BF4D9468";
    meta.replace(meta.find(recorded_id), recorded_id.size(), "958D3E3B-1E8A-0C7C-158D-B2F1A7F914B2");
    api("/deviation/metadata", FakeReply::json(meta));
    auto src = make();
    auto page = search(*src, tag("pokemon"));
    ASSERT_TRUE(page) << page.error().text();
    ASSERT_FALSE(page->items.empty());
    // "pokemon scolipede" as a query: the second tag matches only through hydration.
    EXPECT_TRUE(page->items[0].tags.count("pokemon"));
    EXPECT_TRUE(page->items[0].tags.count("scolipede"));
    EXPECT_EQ(bearer.refused(), 0u);
    EXPECT_EQ(token_posts().size(), 1u);
    EXPECT_EQ(gf::test::read_file(token_file()), "seed-token\nrotated-1\n");  // written once, by the one refresh
}

TEST_F(DeviantArtSearch, UpstreamTextInErrorsIsCut) {
    // A field of the wrong type carrying a huge string: the message quotes
    // only the preview length of it.
    const std::string huge(2'000'000, 'q');
    api("/browse/tags", FakeReply::json(R"({"results":[{"deviationid":"a","is_mature":")" + huge + R"("}]})"));
    auto src = make();
    auto page = search(*src, tag("cat"));
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().text(), "failed to parse response body: deviantart browse response: invalid type: string \"" +
                                       huge.substr(0, 160) + "\", expected a boolean");
}

struct DeviantArtImages : DeviantArtFixture, ::testing::Test {
    std::string img = up.origin("img.localhost");

    SourceItem hit(std::string path, boost::json::value referer) {
        SourceItem item;
        item.id = "deviantart:x";
        item.image_url = img + path;
        item.meta["referer"] = std::move(referer);
        return item;
    }
};

TEST_F(DeviantArtImages, FetchSendsRefererAndNoToken) {
    up.on("img.localhost", "/a.png", FakeReply::text("PNGDATA", 200, "image/png"));
    up.on("img.localhost", "/old.png", FakeReply::redirect(img + "/a.png"));
    auto src = make();
    struct Case {
        std::string path;
        boost::json::value referer;
        std::string sent;
        bool full_res;
    };
    const Case cases[] = {
        {"/a.png", "https://www.deviantart.com/art/page-1", "https://www.deviantart.com/art/page-1", true},
        {"/a.png", 7, site + "/", false},
        {"/old.png", nullptr, site + "/", true},
        // A stored referer with control characters would split the request.
        {"/a.png", "https://www.deviantart.com/art/x\r\nX-Injected: 1", site + "/", false},
        {"/a.png", "https://www.deviantart.com/art/\x7f", site + "/", false},
        {"/a.png", "https://www.deviantart.com/art/\tx", site + "/", false},
    };
    for (const Case& c : cases) {
        up.clear_requests();
        auto item = hit(c.path, c.referer);
        auto got = run(src->fetch_image(item, c.full_res));
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(got->bytes, "PNGDATA");
        EXPECT_EQ(got->served_url, item.image_url);
        EXPECT_FALSE(got->is_thumbnail);
        for (auto& r : up.requests()) {
            EXPECT_EQ(header_of(r, "referer"), c.sent);
            EXPECT_FALSE(has_header(r, "authorization"));
            EXPECT_FALSE(has_header(r, "x-injected"));
        }
    }
    EXPECT_TRUE(token_posts().empty());

    auto missing = hit("/nope.png", nullptr);
    auto gone = run(src->fetch_image(missing, false));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().status(), 404);
    EXPECT_EQ(gone.error().text(), "upstream returned 404: deviantart image fetch 404 Not Found: " + missing.image_url);
}

TEST_F(DeviantArtImages, Probe) {
    up.on("img.localhost", "/p.jpg", FakeReply::text(std::string(1234, 'x'), 200, "image/jpeg"));
    up.on("img.localhost", "/r.jpg", FakeReply::redirect(img + "/p.jpg"));
    up.on("img.localhost", "/deny.jpg", FakeReply::text("no", 403));
    auto src = make();

    auto ok = run(src->probe(img + "/r.jpg"));
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->final_url, img + "/p.jpg");
    EXPECT_EQ(ok->bytes, 1234u);
    ASSERT_EQ(ok->attempts.size(), 1u);
    EXPECT_EQ(ok->attempts[0].url, img + "/p.jpg");
    EXPECT_TRUE(std::regex_match(ok->attempts[0].outcome, std::regex(R"(ok \(1234 bytes in \d+ ms\))"))) << ok->attempts[0].outcome;
    for (auto& r : up.requests()) EXPECT_EQ(header_of(r, "referer"), site + "/");

    auto deny = run(src->probe(img + "/deny.jpg"));
    ASSERT_FALSE(deny);
    EXPECT_EQ(deny.error().text(), "upstream returned 403: deviantart probe 403 Forbidden: " + img + "/deny.jpg");

    up.clear_requests();
    for (std::string bad : {"ftp://img.localhost/p.jpg", "HTTP://img.localhost/p.jpg", "/p.jpg", ""}) {
        auto r = run(src->probe(bad));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "deviantart probe expects a full URL, got: " + bad);
    }
    EXPECT_TRUE(up.requests().empty());
}

}  // namespace
}  // namespace gf::client::test
