// Image addresses of both OAuth sources come from the sites' replies
// (`content.src`, `original_image_url`) and may be of any length; the errors
// a failed download gives quote at most 160 characters of them.
#include "oauth_fixture.hpp"

namespace gf::client::test {
namespace {

void expect_cut(const std::string& text, const std::string& prefix, const std::string& url, const std::string& what) {
    EXPECT_EQ(text, prefix + url.substr(0, 160)) << what;
}

TEST(OAuthImageErrors, LongImageUrlsAreCut) {
    DeviantArtFixture da;
    PixivFixture px;
    auto da_src = da.make();
    auto px_src = px.make();
    const std::string tail = "/" + std::string(4000, 'u') + ".jpg";
    for (bool pixiv : {false, true}) {
        OAuthFixture& f = pixiv ? static_cast<OAuthFixture&>(px) : static_cast<OAuthFixture&>(da);
        const std::string name = pixiv ? "pixiv" : "deviantart";
        const std::string img = f.up.origin("img.localhost");
        f.up.on("img.localhost", tail, FakeReply::text("no", 403));
        SourceItem item;
        item.id = name + ":1";
        item.image_url = img + tail;
        auto fetched = pixiv ? f.run(px_src->fetch_image(item, false)) : f.run(da_src->fetch_image(item, false));
        ASSERT_FALSE(fetched);
        expect_cut(fetched.error().text(), "upstream returned 403: " + name + " image fetch 403 Forbidden: ",
                   item.image_url, name);

        auto probed = pixiv ? f.run(px_src->probe(item.image_url)) : f.run(da_src->probe(item.image_url));
        ASSERT_FALSE(probed);
        expect_cut(probed.error().text(), "upstream returned 403: " + name + " probe 403 Forbidden: ", item.image_url,
                   name);

        const std::string bare = std::string(4000, 'b');
        auto refused = pixiv ? f.run(px_src->probe(bare)) : f.run(da_src->probe(bare));
        ASSERT_FALSE(refused);
        expect_cut(refused.error().text(), name + " probe expects a full URL, got: ", bare, name);

        // No reply at all: the transport error names the URL, cut the same way.
        item.image_url = "http://127.0.0.1:1" + tail;
        auto unreachable = pixiv ? f.run(px_src->fetch_image(item, false)) : f.run(da_src->fetch_image(item, false));
        ASSERT_FALSE(unreachable);
        EXPECT_TRUE(unreachable.error().text().ends_with(" [url: " + item.image_url.substr(0, 160) + "]"))
            << unreachable.error().text();
    }
}

TEST(OAuthImageErrors, ApiUrlsWithTheSitesIdsAreCutInErrors) {
    // The metadata request carries deviation ids from the browse reply.
    DeviantArtFixture da;
    da.token_reply(da_token("tok"));
    const std::string path = "/deviation/" + std::string(4000, 'd');
    da.api(path, FakeReply::text("<html>"));
    auto src = da.make();
    const std::string url = da.site + "/api/v1/oauth2" + path;
    auto r = da.run(src->deviantart_get(url));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("failed to parse response body: deviantart json (" + url.substr(0, 160) +
                                             "): "))
        << r.error().text().substr(0, 300);
    EXPECT_LT(r.error().text().size(), 500u);
}

}  // namespace
}  // namespace gf::client::test
