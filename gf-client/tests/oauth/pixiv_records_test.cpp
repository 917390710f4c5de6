// Reading Pixiv replies: what each record accepts and refuses.
#include "gf/client/source/pixiv_records.hpp"

#include "support/fake_upstream.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace gf::client::pixiv {
namespace {

namespace json = boost::json;

// json::parse throws on malformed text, so an error returned from here is about the shape of valid
// JSON, never its syntax.
std::expected<SearchResponse, std::string> search(std::string_view text) { return read_search_response(json::parse(text)); }

// One illustration with every required field, with `extra` merged in.
std::string illust(std::string_view extra = "") {
    // Leaves the work object open so that extra can be appended as raw member text without a
    // leading comma. For example, "page_count":1.5 lands right after image_urls, and the return
    // line closes the work, the list and the reply.
    std::string s = R"({"illusts":[{"id":1,"user":{"id":2},"image_urls":{})";
    if (!extra.empty()) s.append(",").append(extra);
    return s + "}]}";
}

TEST(PixivRecords, RecordedListRepliesRead) {
    const char* files[] = {"search_illust_2017_tsubasa.json",   "search_illust_offset30_2017_tsubasa.json",
                           "user_illusts_2017_tsubasa.json",    "illust_recommended_2017_tsubasa.json",
                           "user_illusts_2020_everpcpc.json",   "user_bookmarks_illust_everpcpc.json",
                           "search_illust_2021_azuline.json",   "user_illusts_2021_azuline.json",
                           "illust_recommended_2021_azuline.json"};
    for (const char* f : files) {
        // Every recording must be read whole: one work that cannot be read makes the entire reply
        // an error, not a shorter list.
        auto r = search(test::upstream_fixture(std::string("pixiv/") + f));
        ASSERT_TRUE(r) << f << ": " << r.error();
        EXPECT_FALSE(r->illusts.empty()) << f;
    }
    auto last = search(test::upstream_fixture("pixiv/search_illust_2021_azuline.json"));
    EXPECT_FALSE(last->next_url);  // null reads as absent
    auto first = search(test::upstream_fixture("pixiv/search_illust_2017_tsubasa.json"));
    // Fatal, because the element access below would be out of bounds on an empty list.
    ASSERT_EQ(first->illusts.size(), 30u);
    EXPECT_TRUE(first->next_url);
    const Illust& i = first->illusts[0];
    EXPECT_EQ(i.id, 61395217u);
    EXPECT_EQ(i.title, "Sugar");
    EXPECT_EQ(i.user.id, 22769799u);
    EXPECT_EQ(i.user.name, "poLAAA");
    EXPECT_EQ(i.tags.size(), 4u);
    EXPECT_EQ(i.type, "illust");
    ASSERT_TRUE(i.meta_single_page && i.meta_single_page->original_image_url);
}

TEST(PixivRecords, AcceptsAndRefuses) {
    struct Case {
        std::string json;
        bool ok;
        // A fragment to look for in the error text, checked only for refused rows; accepted rows
        // leave it empty.
        const char* error_part;
    };
    // Missing and null are different: a reply without illusts is fine, but a null one is refused,
    // while next_url and meta_single_page do allow null. Counts are unsigned 32-bit integers, so
    // 4294967295 passes, 4294967296 does not, and 5.0 is refused for being written as a
    // floating-point number. An object may also come as an array of its values in field order:
    // five elements suffice for a work, while two leave required fields out.
    const Case cases[] = {
        {"{}", true, ""},
        {R"({"illusts":null})", false, "invalid type: null, expected a sequence"},
        {R"({"next_url":null})", true, ""},
        {illust(), true, ""},
        {R"({"illusts":[{"id":1,"user":{"id":2}}]})", false, "missing field `image_urls`"},
        {R"({"illusts":[{"id":1,"image_urls":{}}]})", false, "missing field `user`"},
        {R"({"illusts":[{"user":{"id":2},"image_urls":{}}]})", false, "missing field `id`"},
        {R"({"illusts":[{"id":1,"user":{"id":2},"image_urls":null}]})", false, "expected struct ImageUrls"},
        {illust(R"("title":null)"), false, "expected a string"},
        {illust(R"("tags":["cute"])"), false, "expected struct Tag"},
        {illust(R"("tags":[{"translated_name":"x"}])"), false, "missing field `name`"},
        {illust(R"("page_count":1.5)"), false, "expected u32"},
        {illust(R"("total_bookmarks":4294967296)"), false, "invalid value: integer `4294967296`, expected u32"},
        {illust(R"("total_bookmarks":4294967295)"), true, ""},
        {illust(R"("total_bookmarks":-1)"), false, "expected u32"},
        {illust(R"("total_bookmarks":12.5)"), false, "expected u32"},
        {illust(R"("total_bookmarks":5.0)"), false, "floating point"},
        {illust(R"("meta_single_page":null,"meta_pages":[])"), true, ""},
        {illust(R"("meta_pages":null)"), false, "expected a sequence"},
        {illust(R"("meta_pages":[{}])"), false, "missing field `image_urls`"},
        {illust(R"("meta_pages":[[]])"), false, "struct MetaPage with 1 element"},
        {illust(R"("meta_pages":[{"image_urls":{"original":null}}])"), true, ""},
        {R"({"illusts":[[1,"t"]]})", false, "struct Illust with 10 elements"},
        {R"({"illusts":[{"id":1,"user":[],"image_urls":{}}]})", false, "struct User with 2 elements"},
        {R"({"illusts":[[1,"t",[2,"n"],[],{}]]})", true, ""},
        {R"({"illusts":[{"id":"1","user":{"id":2},"image_urls":{}}]})", false, "expected u64"},
    };
    for (const Case& c : cases) {
        auto r = search(c.json);
        EXPECT_EQ(r.has_value(), c.ok) << c.json;
        // error() may only be read when the result holds one. If a row is accepted against
        // expectation, the check above has already reported it.
        if (!c.ok && !r) {
            EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.json << " → " << r.error();
        }
    }
}

// With only id, user and image_urls present, the other fields read as empty text, zero or absent.
// Note that page_count becomes 0, not 1, so it cannot be taken as proof that a work has pages.
TEST(PixivRecords, Defaults) {
    auto r = search(illust());
    ASSERT_TRUE(r);
    const Illust& i = r->illusts[0];
    EXPECT_EQ(i.title, "");
    EXPECT_EQ(i.user.name, "");
    EXPECT_EQ(i.page_count, 0u);
    EXPECT_EQ(i.total_bookmarks, 0u);
    EXPECT_EQ(i.type, "");
    EXPECT_FALSE(i.meta_single_page);
    EXPECT_FALSE(i.image_urls.large);
}

TEST(PixivRecords, TokenReplies) {
    // This reader takes raw text, not a parsed value, which lets it notice a key that appears
    // twice.
    auto ok = read_token_response(test::upstream_fixture("pixiv/auth_token_refresh_grant_azuline.json"));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_FALSE(ok->access_token.empty());
    EXPECT_EQ(ok->expires_in, 3600u);

    // Both recordings lack a usable top-level token. The source tests use the same two files to
    // check which error each one turns into.
    EXPECT_FALSE(read_token_response(test::upstream_fixture("pixiv/auth_token_response_wrapper_only_everpcpc.json")));
    EXPECT_FALSE(read_token_response(test::upstream_fixture("pixiv/auth_token_invalid_refresh_azuline.json")));

    struct Case {
        const char* text;
        bool ok;
    };
    // access_token and expires_in are both required, and the lifetime must be a non-negative whole
    // number. A null refresh_token is accepted, and a repeated expires_in is refused instead of
    // letting one value win. In array form two elements are enough, whereas one is too few and
    // four are too many.
    const Case cases[] = {
        {R"({"access_token":"a","expires_in":3600})", true},
        {R"({"access_token":"a","expires_in":3600,"refresh_token":null})", true},
        {R"({"expires_in":3600})", false},
        {R"({"access_token":"a"})", false},
        {R"({"access_token":"a","expires_in":-1})", false},
        {R"({"access_token":"a","expires_in":1.5})", false},
        {R"({"access_token":"a","expires_in":1,"expires_in":2})", false},
        {R"(["a",3600])", true},
        {R"(["a",3600,"r","x"])", false},
        {R"(["a"])", false},
    };
    for (const Case& c : cases) EXPECT_EQ(read_token_response(c.text).has_value(), c.ok) << c.text;
}

}  // namespace
}  // namespace gf::client::pixiv
