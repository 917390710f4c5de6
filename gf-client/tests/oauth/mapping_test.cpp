// Deviations and illustrations as search hits: ids, URLs, tags and meta.
#include "gf/client/source/deviantart_mapping.hpp"
#include "gf/client/source/pixiv_mapping.hpp"

#include "support/fake_upstream.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace gf::client {
namespace {

namespace json = boost::json;
using Tags = std::set<std::string>;

// Passed to every mapping call as the site root; the Meta test finds it again, trailing slash
// included, as the hit's referer.
constexpr std::string_view kRoot = "https://www.deviantart.com/";

// Passing nullopt leaves content unset, which is a different state from a Content without src.
// Apart from the id every other field keeps its default, and the bare and anonymous cases below
// rely on that.
deviantart::Deviation deviation(std::optional<std::string> src) {
    deviantart::Deviation d;
    d.deviationid = "ABC-1";
    if (src) d.content = deviantart::Content{std::move(src)};
    return d;
}

TEST(DeviantArtMapping, ImageUrlAndExtension) {
    struct Case {
        std::optional<std::string> src;  // nullopt: no content at all
        // Replaces the unset content with a Content whose src is empty, a state deviation() cannot
        // build by itself.
        bool content_without_src;
        const char* ext;  // nullptr: no hit
    };
    // The extension comes from the URL path in lower case, with the query and fragment cut off:
    // pic.PNG?token=x gives png and pic.jpeg#f gives jpeg. A path with no extension counts as jpg,
    // but a known extension outside the accepted set, such as svg, yields no item instead of a
    // guess.
    const Case cases[] = {
        {std::nullopt, false, nullptr},
        {std::nullopt, true, nullptr},
        {"https://img.example/a/pic.PNG?token=x", false, "png"},
        {"https://img.example/a/noext", false, "jpg"},
        {"https://img.example/a/pic.jpeg#f", false, "jpeg"},
        {"https://img.example/a/pic.webp", false, "webp"},
        {"https://img.example/a/pic.jfif", false, nullptr},
        {"https://img.example/a/pic.svg", false, nullptr},
        {"https://img.example/a/pic.tiff", false, nullptr},
    };
    for (const Case& c : cases) {
        auto d = deviation(c.src);
        if (c.content_without_src) d.content = deviantart::Content{};
        auto item = deviantart::deviation_to_item(d, kRoot);
        // Stops the test on a mismatch, so the block below never compares with a null ext or reads
        // an empty src.
        ASSERT_EQ(item.has_value(), c.ext != nullptr) << c.src.value_or("(none)");
        if (item) {
            EXPECT_EQ(item->ext, c.ext);
            EXPECT_EQ(item->image_url, *c.src);
            EXPECT_EQ(item->id, "deviantart:ABC-1");
        }
    }
}

TEST(DeviantArtMapping, TagsFromTitleAuthorSiteTagsAndMaturity) {
    auto d = deviation("https://img.example/x.jpg");
    d.title = "Sunset, over Kyoto";
    d.author = deviantart::Author{"Ray-kbys"};
    // Site tags are trimmed, lowercased and kept whole, so "  Digital Art " becomes one tag with a
    // space, while the title and author are split at punctuation and spaces. The one-letter and
    // empty tags vanish, "ÉTÉ" needs lowercasing beyond ASCII, and "sunset" merges with the word
    // from the title.
    d.tags = {{"  Digital Art "}, {" x "}, {""}, {"ÉTÉ"}, {"sunset"}};
    d.is_mature = true;
    auto item = deviantart::deviation_to_item(d, kRoot);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->tags, (Tags{"sunset", "over", "kyoto", "ray", "kbys", "digital art", "été", "mature", "deviantart"}));

    // With no title, author or site tags, only the service name is left; the absence of "mature"
    // shows that the flag is off by default.
    auto bare = deviantart::deviation_to_item(deviation("https://img.example/x.jpg"), kRoot);
    EXPECT_EQ(bare->tags, (Tags{"deviantart"}));
}

TEST(DeviantArtMapping, Meta) {
    auto d = deviation("https://img.example/x.jpg");
    d.url = "https://www.deviantart.com/art/x-1";
    d.title = "T";
    // An author with an empty name still counts as an author: creator is written as "" here, but
    // as null in the anonymous case below, where no author is set.
    d.author = deviantart::Author{""};
    auto item = deviantart::deviation_to_item(d, kRoot);
    // The comparison is on serialized text, so the order of the keys is checked along with their
    // values.
    EXPECT_EQ(json::serialize(item->meta),
              R"({"creator":"","deviation_id":"ABC-1","is_mature":false,"page_url":"https://www.deviantart.com/art/x-1",)"
              R"("referer":"https://www.deviantart.com/","service":"deviantart","title":"T"})");

    auto anon = deviantart::deviation_to_item(deviation("https://img.example/x.jpg"), kRoot);
    EXPECT_TRUE(anon->meta.at("creator").is_null());
    EXPECT_TRUE(anon->meta.at("title").is_null());
    EXPECT_TRUE(anon->meta.at("page_url").is_null());
}

TEST(DeviantArtMapping, RecordedGalleryPage) {
    auto page = deviantart::read_browse_response(json::parse(test::upstream_fixture("deviantart/gallery_all_aycabta.json")));
    ASSERT_TRUE(page);
    std::size_t hits = 0;
    for (auto& d : page->results) {
        auto item = deviantart::deviation_to_item(d, kRoot);
        ASSERT_TRUE(item);
        ++hits;
        EXPECT_TRUE(item->tags.count("ray"));
        // The tags are a set, so count() gives 0 or 1 and can be compared directly with the flag.
        EXPECT_EQ(item->tags.count("mature"), d.is_mature ? 1u : 0u);
        EXPECT_EQ(item->meta.at("creator"), "Ray-kbys");
    }
    // Without this total the loop would pass on an empty result list and check nothing.
    EXPECT_EQ(hits, 10u);
}

// The reduced large image is the only picture source set here, so an unmodified work yields one
// item through the last fallback. The Meta and id checks depend on the values 7, 42, "artist" and
// 100.
pixiv::Illust work(std::uint64_t id = 7) {
    pixiv::Illust il;
    il.id = id;
    il.user = {42, "artist"};
    il.title = "Blue sky";
    il.page_count = 1;
    il.total_bookmarks = 100;
    il.type = "illust";
    il.image_urls.large = "https://i.pximg.net/c/600x1200/img/7_p0_master1200.jpg";
    return il;
}

// Keeps the order of the items, so comparing against a list also checks page order.
std::vector<std::string> ids(const std::vector<SourceItem>& items) {
    std::vector<std::string> out;
    for (auto& i : items) out.push_back(i.id);
    return out;
}

// Steps down through the picture sources by removing one at a time: the page list, then the
// single-page original, then the reduced large image, then nothing.
TEST(PixivMapping, PagesChooseTheirUrlsAndKeepPositions) {
    auto il = work();
    il.page_count = 4;
    il.meta_single_page = pixiv::MetaSinglePage{"https://i.pximg.net/single.png"};
    // Numbers are given after pages without an original are dropped but before unsupported
    // extensions are. Here p0 gets 0, the second page gets no number, the zip uses up 1 and p3
    // gets 2, although p3 is at index 3 in the list.
    il.meta_pages = {{{"https://i.pximg.net/p0.png"}}, {{std::nullopt}}, {{"https://i.pximg.net/p2.zip"}},
                     {{"https://i.pximg.net/p3.PNG"}}};
    auto items = pixiv::illust_to_items(il, std::nullopt);
    // The page without an original is skipped; the zip keeps its position.
    EXPECT_EQ(ids(items), (std::vector<std::string>{"pixiv:7:0", "pixiv:7:2"}));
    EXPECT_EQ(items[1].image_url, "https://i.pximg.net/p3.PNG");
    EXPECT_EQ(items[1].ext, "png");

    // A list that is present but has no usable page still decides the outcome; only an empty list
    // hands over to the next source.
    il.meta_pages = {{{std::nullopt}}};
    EXPECT_TRUE(pixiv::illust_to_items(il, std::nullopt).empty());  // no fallback to the single page

    il.meta_pages.clear();
    auto single = pixiv::illust_to_items(il, std::nullopt);
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].image_url, "https://i.pximg.net/single.png");

    // A single-page record without a URL is treated like a missing one, so the choice moves on to
    // the large image, and the item is still numbered 0.
    il.meta_single_page = pixiv::MetaSinglePage{};
    auto large = pixiv::illust_to_items(il, std::nullopt);
    ASSERT_EQ(large.size(), 1u);
    EXPECT_EQ(large[0].image_url, *il.image_urls.large);
    EXPECT_EQ(large[0].id, "pixiv:7:0");

    il.image_urls.large.reset();
    EXPECT_TRUE(pixiv::illust_to_items(il, std::nullopt).empty());
}

TEST(PixivMapping, EmptyUrlTextsCountAsAbsent) {
    // The recorded detail reply writes "" for the single-page original; as a
    // one-page work it must fall back to the reduced image.
    auto detail = json::parse(test::upstream_fixture("pixiv/illust_detail_multipage_2023_everpcpc.json"));
    json::object illust = detail.at("illust").as_object();
    // Confirms that the recording really holds the empty text; otherwise the fallback below would
    // be tested on something else.
    ASSERT_EQ(illust.at("meta_single_page").at("original_image_url").as_string(), "");
    const std::string large(illust.at("image_urls").at("large").as_string());
    json::object pages_page;
    // The array takes its own copy of the work, so this must come before meta_pages is emptied:
    // pages_page keeps the recorded page list and single_page gets the emptied one.
    pages_page["illusts"] = json::array{illust};
    illust["meta_pages"] = json::array{};
    json::object single_page;
    single_page["illusts"] = json::array{illust};

    auto single = pixiv::read_search_response(single_page);
    ASSERT_TRUE(single) << single.error();
    auto items = pixiv::illust_to_items(single->illusts.at(0), std::nullopt);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].image_url, large);
    EXPECT_EQ(items[0].id, "pixiv:104714396:0");

    auto pages = pixiv::read_search_response(pages_page);
    ASSERT_TRUE(pages) << pages.error();
    for (const auto& item : pixiv::illust_to_items(pages->illusts.at(0), std::nullopt))
        EXPECT_FALSE(item.image_url.empty()) << item.id;

    auto il = work();
    // An empty text is skipped before numbering just as nullopt is, so p1.png becomes item 0 and
    // not item 1.
    il.meta_pages = {{{""}}, {{"https://i.pximg.net/p1.png"}}};
    EXPECT_EQ(ids(pixiv::illust_to_items(il, std::nullopt)), (std::vector<std::string>{"pixiv:7:0"}));
    il.meta_pages.clear();
    il.image_urls.large = "";
    EXPECT_TRUE(pixiv::illust_to_items(il, std::nullopt).empty());
}

TEST(PixivMapping, Minfav) {
    struct Case {
        std::uint32_t bookmarks;
        std::optional<std::uint32_t> minfav;
        bool kept;
    };
    // The threshold is inclusive: 99 against 100 is dropped and 100 against 100 is kept. A minimum
    // of 0 keeps a work with 0 bookmarks, and nullopt turns the filter off.
    const Case cases[] = {{99, 100, false}, {100, 100, true}, {0, 1, false}, {0, 0, true}, {0, std::nullopt, true}};
    for (const Case& c : cases) {
        auto il = work();
        il.total_bookmarks = c.bookmarks;
        EXPECT_EQ(!pixiv::illust_to_items(il, c.minfav).empty(), c.kept) << c.bookmarks;
    }
}

TEST(PixivMapping, TagsAndMeta) {
    auto il = work();
    il.title = "Blue, sky";
    // Each tag is a name with its translation, and both become tags after trimming and
    // lowercasing, so the first pair collapses into one entry. Unlike the DeviantArt mapping, the
    // one-letter "x" is kept, and neither the artist nor the service name is added.
    il.tags = {{"  Blue Archive ", "blue archive"}, {"x", ""}, {"オリジナル", "original"}};
    auto items = pixiv::illust_to_items(il, std::nullopt);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].tags, (Tags{"blue archive", "x", "オリジナル", "original", "blue", "sky"}));
    EXPECT_EQ(json::serialize(items[0].meta),
              R"({"creator":42,"creator_name":"artist","illust_id":7,"illust_type":"illust","page_count":1,)"
              R"("referer":"https://www.pixiv.net/artworks/7","service":"pixiv","title":"Blue, sky","total_bookmarks":100})");
}

TEST(PixivMapping, RecordedSearchPage) {
    auto r = pixiv::read_search_response(json::parse(test::upstream_fixture("pixiv/search_illust_2017_tsubasa.json")));
    ASSERT_TRUE(r);
    std::size_t hits = 0, multi = 0;
    for (const auto& il : r->illusts) {
        auto items = pixiv::illust_to_items(il, std::nullopt);
        hits += items.size();
        if (!il.meta_pages.empty()) {
            ++multi;
            // Holds only because every page in this recording has a usable original; a skipped
            // page would make the item list shorter.
            EXPECT_EQ(items.size(), il.meta_pages.size());
            EXPECT_EQ(items.back().id, "pixiv:" + std::to_string(il.id) + ":" + std::to_string(items.size() - 1));
        }
        for (auto& i : items) EXPECT_TRUE(i.meta.at("creator").is_number());
    }
    // Makes sure the multi-page checks in the loop ran at least once.
    EXPECT_GT(multi, 0u);
    // Counts images, not works. The search test of the Pixiv source uses the same recording and
    // the same 106 as its unfiltered total.
    EXPECT_EQ(hits, 106u);
}

}  // namespace
}  // namespace gf::client
