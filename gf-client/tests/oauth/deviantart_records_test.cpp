// Reading DeviantArt replies: what each record accepts and refuses.
#include "gf/client/source/deviantart_records.hpp"

#include "support/fake_upstream.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace gf::client::deviantart {
namespace {

namespace json = boost::json;

std::expected<BrowseResponse, std::string> browse(std::string_view text) { return read_browse_response(json::parse(text)); }

TEST(DeviantArtRecords, RecordedGalleryPageReads) {
    auto page = browse(test::upstream_fixture("deviantart/gallery_all_aycabta.json"));
    ASSERT_TRUE(page) << page.error();
    EXPECT_TRUE(page->has_more);
    EXPECT_EQ(page->next_offset, 10u);
    ASSERT_EQ(page->results.size(), 10u);
    const Deviation& d = page->results[0];
    EXPECT_EQ(d.deviationid, "958D3E3B-1E8A-0C7C-158D-B2F1A7F914B2");
    EXPECT_EQ(d.title, "Pardoner Fennel");
    ASSERT_TRUE(d.author);
    EXPECT_EQ(d.author->username, "Ray-kbys");
    ASSERT_TRUE(d.content && d.content->src);
    EXPECT_TRUE(d.tags.empty());  // gallery replies come without tags
}

TEST(DeviantArtRecords, BrowseAcceptsAndRefuses) {
    struct Case {
        const char* json;
        bool ok;
        const char* error_part;  // part of the refusal
    };
    const Case cases[] = {
        {R"({})", true, ""},
        {R"({"results":null})", false, "invalid type: null, expected a sequence"},
        {R"({"has_more":null})", false, "expected a boolean"},
        {R"({"next_offset":null})", true, ""},
        {R"({"next_offset":0})", true, ""},
        {R"({"next_offset":-1})", false, "invalid value: integer `-1`, expected u64"},
        {R"({"next_offset":2.5})", false, "invalid type: floating point `2.5`, expected u64"},
        {R"({"results":[{"title":"x"}]})", false, "missing field `deviationid`"},
        {R"({"results":[{"deviationid":null}]})", false, "invalid type: null, expected a string"},
        {R"({"results":[{"deviationid":"a","is_mature":null}]})", false, "expected a boolean"},
        {R"({"results":[{"deviationid":"a","tags":null}]})", false, "expected a sequence"},
        {R"({"results":[{"deviationid":"a","tags":[{"tag_name":null}]}]})", false, "expected a string"},
        {R"({"results":[{"deviationid":"a","author":{"username":null}}]})", false, "expected a string"},
        {R"({"results":[{"deviationid":"a","stats":{"favourites":3},"content":{"src":null}}]})", true, ""},
        {R"({"results":[{"deviationid":"a","content":"x"}]})", false, "expected struct Content"},
        {R"({"results":["a"]})", false, "invalid type: string \"a\", expected struct Deviation"},
        {R"({"results":[[]]})", false, "invalid length 0, expected struct Deviation with 7 elements"},
        {R"({"results":[["a",null,null,false,null,null,[],1]]})", false, "fewer elements"},
        {R"({"results":[["a","u","t",true]]})", true, ""},
        {R"([[],true])", true, ""},
        {R"("page")", false, "expected struct BrowseResponse"},
    };
    for (const Case& c : cases) {
        auto r = browse(c.json);
        EXPECT_EQ(r.has_value(), c.ok) << c.json;
        if (!c.ok && !r) {
            EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.json << " → " << r.error();
        }
    }
}

TEST(DeviantArtRecords, DefaultsAndArrayForm) {
    auto r = browse(R"({"results":[["a","u","t",true],{"deviationid":"b","author":{},"content":{}}]})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->has_more);
    const Deviation& a = r->results[0];
    EXPECT_EQ(a.url, "u");
    EXPECT_EQ(a.title, "t");
    EXPECT_TRUE(a.is_mature);
    EXPECT_FALSE(a.author);
    const Deviation& b = r->results[1];
    ASSERT_TRUE(b.author);
    EXPECT_EQ(b.author->username, "");
    ASSERT_TRUE(b.content);
    EXPECT_FALSE(b.content->src);
    EXPECT_FALSE(b.is_mature);
}

TEST(DeviantArtRecords, RepeatedKeyTakesLastValue) {
    auto r = browse(R"({"results":[{"deviationid":"a","title":"first","title":"second"}]})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->results[0].title, "second");
}

TEST(DeviantArtRecords, MetadataReads) {
    auto m = read_metadata_response(json::parse(test::upstream_fixture("deviantart/deviation_metadata_with_tags_deviantartfs.json")));
    ASSERT_TRUE(m) << m.error();
    ASSERT_FALSE(m->metadata.empty());
    EXPECT_EQ(m->metadata[0].tags[0].tag_name, "server");

    auto single = read_metadata_response(json::parse(test::upstream_fixture("deviantart/deviation_metadata_single_aycabta.json")));
    ASSERT_TRUE(single);
    EXPECT_TRUE(single->metadata[0].tags.empty());

    EXPECT_TRUE(read_metadata_response(json::parse("{}")));
    EXPECT_FALSE(read_metadata_response(json::parse(R"({"metadata":null})")));
    auto missing = read_metadata_response(json::parse(R"({"metadata":[[]]})"));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("struct DeviationMetadata with 2 elements"), std::string::npos);
}

TEST(DeviantArtRecords, TokenReplies) {
    auto grant = read_token_response(test::upstream_fixture("deviantart/token_refresh_grant_aycabta.json"));
    ASSERT_TRUE(grant) << grant.error();
    EXPECT_EQ(grant->access_token, "aeaeaeaeaeaeae");
    EXPECT_EQ(grant->expires_in, 3600u);
    EXPECT_EQ(grant->refresh_token, "aaaa");
    EXPECT_EQ(grant->status, "success");

    auto error = read_token_response(test::upstream_fixture("deviantart/error_401_invalid_token_aycabta.json"));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->access_token, "");
    EXPECT_EQ(error->status, "error");
    EXPECT_EQ(error->error_description, "Invalid token.");

    struct Case {
        const char* text;
        bool ok;
        const char* error_part;
    };
    const Case cases[] = {
        {R"({"access_token":null})", false, "expected a string"},
        {R"({"expires_in":null,"refresh_token":null})", true, ""},
        {R"({"expires_in":-5})", false, "expected u64"},
        {R"({"expires_in":1.5})", false, "expected u64"},
        {R"({"access_token":"a","access_token":"b"})", false, "duplicate field `access_token`"},
        {R"({"scope":1,"scope":2})", true, ""},
        {R"(["tok",60,"r","success"])", true, ""},
        {R"(["tok",60,"r","success","d","extra"])", false, "fewer elements"},
        {R"({"access_token":"a"} x)", false, ""},
        {R"(42)", false, "expected struct TokenResponse"},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        auto r = read_token_response(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << c.text;
        if (!c.ok && !r) {
            EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.text << " → " << r.error();
        }
    }
    auto arr = read_token_response(R"(["tok",60])");
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->access_token, "tok");
    EXPECT_EQ(arr->expires_in, 60u);
    EXPECT_FALSE(arr->refresh_token);
}

}  // namespace
}  // namespace gf::client::deviantart
