// The request each query and page index turns into.
#include "source/deviantart/oauth_request.hpp"
#include "source/deviantart/search.hpp"
#include "source/pixiv/search.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace gf::client {
namespace {

// Checks, without any network traffic, how a SearchQuery and a zero-based page index become a
// request URL for DeviantArt and pixiv, and how a parsed reply becomes a result page. Small
// builders fill one part of a query, and table tests hand the queries to the two search_url
// functions and compare whole strings, so parameter order and percent-encoding are part of what is
// fixed here. Further tests cover the follow-up request that fetches missing tags, the merging of
// its answer, and the origin that decides where the bearer may go. The tests share only these base
// addresses and the builders.
constexpr std::string_view kDa = "https://da.example/api/v1/oauth2";
constexpr std::string_view kPx = "https://px.example";

// Every other field keeps its default, so the pixiv cases built from this also fix the default
// match mode (partial_match_for_tags) and sort order (date_desc).
SearchQuery tag(std::string t) {
    SearchQuery q;
    q.tag = std::move(t);
    return q;
}

// An empty service is accepted by both sites and means the site being asked; any other value must
// match the site's lowercase name exactly.
SearchQuery creator(std::string service, std::string id) {
    SearchQuery q;
    q.creator = CreatorScope{std::move(service), std::move(id)};
    return q;
}

TEST(DeviantArtSearchUrl, EndpointsAndOffsets) {
    struct Case {
        SearchQuery q;
        std::uint64_t page;
        std::optional<std::string> url;
    };
    // With both parts set, the creator wins: the expected URL is the gallery one and the tag does
    // not appear in it.
    auto both = creator("deviantart", "Ray kbys");
    both.tag = "cats";
    // The offset is page * 50, so page 2 gives 100. A tag is lowercased and stripped of spaces and
    // punctuation ("Sci-Fi_Art 2049!" becomes "scifiart2049"); if nothing is left, as with "--",
    // there is no URL at all rather than a search for an empty tag. User names keep their case and
    // are only percent-encoded. An empty query asks for the daily deviations, which take no
    // offset, so pages 0 and 5 give the same URL.
    const Case cases[] = {
        {tag("cats"), 2, "https://da.example/api/v1/oauth2/browse/tags?tag=cats&offset=100&limit=50&mature_content=true"},
        {tag("Sci-Fi_Art 2049!"), 0,
         "https://da.example/api/v1/oauth2/browse/tags?tag=scifiart2049&offset=0&limit=50&mature_content=true"},
        {tag("猫ねこ"), 0, std::nullopt},
        {tag("--"), 0, std::nullopt},
        {creator("deviantart", "Ray-kbys"), 1,
         "https://da.example/api/v1/oauth2/gallery/all?username=Ray-kbys&offset=50&limit=50&mature_content=true"},
        {creator("", "Ray kbys"), 0,
         "https://da.example/api/v1/oauth2/gallery/all?username=Ray%20kbys&offset=0&limit=50&mature_content=true"},
        {both, 0, "https://da.example/api/v1/oauth2/gallery/all?username=Ray%20kbys&offset=0&limit=50&mature_content=true"},
        {creator("pixiv", "12"), 0, std::nullopt},
        {creator("DeviantArt", "x"), 0, std::nullopt},
        {creator("deviantart", ""), 0, std::nullopt},
        {SearchQuery{}, 0, "https://da.example/api/v1/oauth2/browse/dailydeviations?mature_content=true"},
        {SearchQuery{}, 5, "https://da.example/api/v1/oauth2/browse/dailydeviations?mature_content=true"},
    };
    for (const Case& c : cases) EXPECT_EQ(deviantart::search_url(kDa, c.q, c.page), c.url) << describe_query(c.q);
}

TEST(DeviantArtSearchUrl, MetadataCarriesUpToFiftyUntaggedIds) {
    deviantart::BrowseResponse page;
    // Sixty results exceed the limit of fifty ids per request. As id1 already has a tag and is
    // skipped, the fifty ids sent are id0 and id2 to id50, and id51 onwards is left out.
    for (int i = 0; i < 60; ++i) {
        deviantart::Deviation d;
        d.deviationid = "id" + std::to_string(i);
        if (i == 1) d.tags = {{"tagged"}};
        page.results.push_back(d);
    }
    auto url = deviantart::metadata_url(kDa, page);
    ASSERT_TRUE(url);
    EXPECT_TRUE(url->starts_with("https://da.example/api/v1/oauth2/deviation/metadata?mature_content=true&deviationids%5B%5D=id0&deviationids%5B%5D=id2&"));
    EXPECT_NE(url->find("&deviationids%5B%5D=id50"), std::string::npos);   // the 50th untagged one
    EXPECT_EQ(url->find("&deviationids%5B%5D=id51"), std::string::npos);
    // The trailing ampersand matters: a search for "=id1" alone would also hit id10 to id19, which
    // are rightly present.
    EXPECT_EQ(url->find("=id1&"), std::string::npos);

    // When each result already has tags there is nothing to ask for, and the missing URL tells the
    // caller so.
    deviantart::BrowseResponse tagged;
    tagged.results.resize(1);
    tagged.results[0].tags = {{"t"}};
    EXPECT_FALSE(deviantart::metadata_url(kDa, tagged));
}

// Scheme and host come back in lowercase, user info, path, query and fragment are dropped, and a
// port stays only if it is not the scheme's default: 443 goes for https, 80 for http, but 8443 is
// kept. Characters such as raw brackets or a pipe in the query must not spoil the result. A
// relative URL or a host with spaces gives an empty string.
TEST(OAuthOrigin, EveryUrlTheSourceBuildsHasItsOrigin) {
    // The bearer goes only where the origin matches, so any URL of our own
    // making must yield the API origin, whatever its path or query holds.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"https://da.example/api/v1/oauth2/deviation/metadata?mature_content=true&deviationids[]=A-1",
         "https://da.example"},
        {"https://da.example/api/v1/oauth2/deviation/metadata?deviationids%5B%5D=A-1", "https://da.example"},
        {"https://DA.Example:443/api?q=a|b^c", "https://da.example"},
        {"HTTP://da.example:80", "http://da.example"},
        {"http://da.localhost:8080/x#frag", "http://da.localhost:8080"},
        {"https://user:pw@da.example/x", "https://da.example"},
        {"https://[::1]:9/x", "https://[::1]:9"},
        {"https://da.example:8443?x", "https://da.example:8443"},
        {"/api/v1/oauth2/ping", ""},
        {"https://da exa mple/x", ""},
    };
    for (const auto& [url, origin] : cases) EXPECT_EQ(oauth::origin_of(url), origin) << url;
}

TEST(DeviantArtSearchUrl, MetadataReplacesTagsOfFirstMatch) {
    deviantart::BrowseResponse page;
    page.results.resize(3);
    page.results[0].deviationid = "a";
    page.results[1].deviationid = "b";
    page.results[2].deviationid = "a";
    page.results[1].tags = {{"keep?"}};
    deviantart::MetadataResponse meta;
    // Each entry is applied to the first result with its id. Both "a" entries therefore land on
    // results[0], the second overwriting the first, while results[2] stays untagged although it
    // has the same id. The "zzz" entry matches no result and is dropped.
    meta.metadata = {{"a", {{"one"}}}, {"a", {{"two"}}}, {"b", {}}, {"zzz", {{"lost"}}}};
    deviantart::apply_metadata(page, meta);
    ASSERT_EQ(page.results[0].tags.size(), 1u);
    EXPECT_EQ(page.results[0].tags[0].tag_name, "two");  // last matching entry wins
    EXPECT_TRUE(page.results[1].tags.empty());            // an empty list replaces too
    EXPECT_TRUE(page.results[2].tags.empty());
}

TEST(PixivSearchUrl, EndpointsAndParameters) {
    struct Case {
        SearchQuery q;
        std::uint64_t page;
        std::string url;
    };
    auto text = tag("blue sky");
    text.match_mode = MatchMode::Text;
    text.sort = SortOrder::Popular;
    auto exact = tag("猫");
    exact.match_mode = MatchMode::Exact;
    exact.sort = SortOrder::Oldest;
    exact.since = "2024-01-01";
    exact.until = "2024-02-01";
    // Each date bound is optional on its own and adds just its own parameter. Its text is not
    // checked, only percent-encoded, so "2024 01" is sent as 2024%2001.
    auto since = tag("a");
    since.since = "2024 01";
    auto until = tag("a");
    until.until = "x";
    // A creator scope overrides the rest of the query: neither the tag nor the start date reaches
    // the URL.
    auto user = creator("pixiv", "490219");
    user.tag = "ignored";
    user.since = "2024-01-01";
    // The text field alone does not start a pixiv search; such a query gets the recommended list,
    // just like an empty one.
    SearchQuery only_text;
    only_text.text = "words";
    // The offset is page * 30, so page 166 gives 4980. An empty tag differs from an absent one:
    // the first is still a search, with an empty word, and the second falls through to the
    // recommended list.
    const Case cases[] = {
        {tag("original"), 0,
         "https://px.example/v1/search/illust?word=original&search_target=partial_match_for_tags&sort=date_desc&offset=0&filter=for_ios"},
        {text, 1,
         "https://px.example/v1/search/illust?word=blue%20sky&search_target=title_and_caption&sort=popular_desc&offset=30&filter=for_ios"},
        {exact, 2,
         "https://px.example/v1/search/illust?word=%E7%8C%AB&search_target=exact_match_for_tags&sort=date_asc&offset=60&filter=for_ios"
         "&start_date=2024-01-01&end_date=2024-02-01"},
        {since, 0,
         "https://px.example/v1/search/illust?word=a&search_target=partial_match_for_tags&sort=date_desc&offset=0&filter=for_ios&start_date=2024%2001"},
        {until, 0,
         "https://px.example/v1/search/illust?word=a&search_target=partial_match_for_tags&sort=date_desc&offset=0&filter=for_ios&end_date=x"},
        {tag(""), 0,
         "https://px.example/v1/search/illust?word=&search_target=partial_match_for_tags&sort=date_desc&offset=0&filter=for_ios"},
        {user, 3, "https://px.example/v1/user/illusts?user_id=490219&offset=90&filter=for_ios"},
        {creator("", "10"), 0, "https://px.example/v1/user/illusts?user_id=10&offset=0&filter=for_ios"},
        {only_text, 0, "https://px.example/v1/illust/recommended?offset=0&filter=for_ios"},
        {SearchQuery{}, 166, "https://px.example/v1/illust/recommended?offset=4980&filter=for_ios"},
    };
    for (const Case& c : cases) {
        auto url = pixiv::search_url(kPx, c.q, c.page);
        // The result has two layers: the outer one fails on a refused query, the inner one is
        // empty when the page lies past the offset cap. Both must hold before the double
        // dereference below.
        ASSERT_TRUE(url && *url) << describe_query(c.q);
        EXPECT_EQ(**url, c.url);
    }
}

TEST(PixivSearchUrl, OffsetCapAndCreatorRefusals) {
    // Page 167 would need offset 5010, beyond the cap, whereas 4980 still gets a URL in the table
    // above. This creator would be an error on page 0, so success with an empty inner value shows
    // which check runs first.
    auto past = pixiv::search_url(kPx, creator("Pixiv", "x"), 167);
    ASSERT_TRUE(past);  // the page limit comes before the creator check
    EXPECT_FALSE(*past);

    struct Case {
        SearchQuery q;
        std::string text;
    };
    // The service name is case-sensitive, and only the ASCII digits 0 to 9 count as numeric: an
    // empty id and one in Arabic-Indic digits are both refused.
    const Case cases[] = {
        {creator("Pixiv", "1"), "pixiv creator scope is `creator:pixiv:<numeric id>`, got service `Pixiv`"},
        {creator("kemono", "1"), "pixiv creator scope is `creator:pixiv:<numeric id>`, got service `kemono`"},
        {creator("pixiv", "12a"), "pixiv creator id must be numeric, got `12a`"},
        {creator("pixiv", ""), "pixiv creator id must be numeric, got ``"},
        {creator("pixiv", "١٢"), "pixiv creator id must be numeric, got `١٢`"},
    };
    for (const Case& c : cases) {
        auto url = pixiv::search_url(kPx, c.q, 0);
        ASSERT_FALSE(url);
        EXPECT_TRUE(url.error().is_transport());
        EXPECT_EQ(url.error().text(), c.text);
    }
}

TEST(PixivSearchUrl, PageFromReply) {
    pixiv::SearchResponse reply;
    reply.illusts.resize(30);
    for (std::size_t i = 0; i < reply.illusts.size(); ++i) {
        reply.illusts[i].id = i + 1;
        reply.illusts[i].image_urls.large = "https://i.pximg.net/x.jpg";
        // With a minimum of 10 bookmarks the first ten illustrations drop out and twenty remain.
        // raw_count still says 30, because a caller that stops at a raw count of zero must not
        // take a heavily filtered page for the end of the results.
        reply.illusts[i].total_bookmarks = i < 10 ? 5 : 50;
    }
    reply.next_url = "https://px.example/next";
    auto page = pixiv::build_page(reply, 10);
    EXPECT_EQ(page.raw_count, 30u);
    EXPECT_EQ(page.items.size(), 20u);
    EXPECT_FALSE(page.is_last);
    // Without a next URL the page is the last one, even though it is full.
    reply.next_url.reset();
    EXPECT_TRUE(pixiv::build_page(reply, std::nullopt).is_last);
    // An empty list also ends the search, whatever next_url says; otherwise a caller could go on
    // asking for empty pages.
    reply.illusts.clear();
    reply.next_url = "x";
    auto empty = pixiv::build_page(reply, std::nullopt);
    EXPECT_TRUE(empty.is_last);
    EXPECT_EQ(empty.raw_count, 0u);
}

TEST(DeviantArtSearchUrl, PageFromReply) {
    deviantart::BrowseResponse reply;
    reply.has_more = true;
    reply.results.resize(50);
    for (std::size_t i = 0; i < reply.results.size(); ++i) {
        reply.results[i].deviationid = std::to_string(i);
        // The first three results have no content and so yield no item, leaving 47 of 50, but they
        // still count in raw_count.
        if (i >= 3) reply.results[i].content = deviantart::Content{"https://img.example/x.png"};
    }
    auto page = deviantart::build_page(reply, "https://www.deviantart.com/");
    EXPECT_EQ(page.raw_count, 50u);
    EXPECT_EQ(page.items.size(), 47u);
    EXPECT_FALSE(page.is_last);
    reply.has_more = false;
    EXPECT_TRUE(deviantart::build_page(reply, "r").is_last);
    // As with pixiv, an empty reply is the last page even when has_more claims there is another.
    reply.has_more = true;
    reply.results.clear();
    EXPECT_TRUE(deviantart::build_page(reply, "r").is_last);
}

}  // namespace
}  // namespace gf::client
