/*
 * Tests the steps of a dataset export one at a time, without a server: reading the form, choosing
 * and ordering items, dropping near duplicates, splitting off validation items, naming files, and
 * writing captions, records and the manifest. Items are built in memory and no files are touched.
 * The JSON tests compare exact text, so key order, number format and spacing are part of what they
 * fix.
 */
#include "handlers/curator/export_files.hpp"
#include "handlers/curator/export_items.hpp"
#include "handlers/curator/export_request.hpp"
#include "handlers/curator/export_select.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace gf::handlers {
namespace {

namespace json = boost::json;

TEST(ExportNames, ImageAndCaptionFileNames) {
    // The last path component is used as it is. A path with no file name, or one that is not valid
    // UTF-8, falls back to image.bin.
    EXPECT_EQ(export_image_name("/cache/abc.jpg"), "abc.jpg");
    EXPECT_EQ(export_image_name(""), "image.bin");
    EXPECT_EQ(export_image_name("/cache/dir/"), "image.bin");
    EXPECT_EQ(export_image_name(std::string("/cache/bad\xFF.jpg")), "image.bin");

    // The last extension alone is replaced, so archive.tar.gz gives archive.tar.txt. A leading dot
    // does not start an extension, which is why .hidden gains .txt instead of losing its name.
    const std::pair<std::string, std::string> captions[] = {
        {"abc.jpg", "abc.txt"},           {"a.b.png", "a.b.txt"}, {"archive.tar.gz", "archive.tar.txt"},
        {".hidden", ".hidden.txt"},       {"noext", "noext.txt"}, {"image.bin", "image.txt"},
        {"", "image.txt"},
    };
    for (const auto& [image, caption] : captions) EXPECT_EQ(caption_file_name(image), caption) << image;
}

// source: and creator: match as prefixes, even with nothing after them; the site names must match
// the whole tag in lower case. So kemonoparty and Pixiv stay in the caption.
TEST(ExportCaptions, SiteAndAccountTagsAreLeftOut) {
    for (std::string_view t : {"source:", "source:x", "creator:x", "patreon", "gumroad", "pixiv", "deviantart",
                               "kemono", "fanbox", "fantia"})
        EXPECT_FALSE(is_caption_tag(t)) << t;
    for (std::string_view t : {"source", "creator", "kemonoparty", "pixivfanbox", "Pixiv", "art"})
        EXPECT_TRUE(is_caption_tag(t)) << t;

    // The trigger goes first and takes no part in the sorting: my_style stands before art. The
    // remaining tags are sorted, and an empty trigger adds no leading comma.
    EXPECT_EQ(caption_text("my_style", {"zebra", "art", "kemono", "source:x"}), "my_style, art, zebra");
    EXPECT_EQ(caption_text("", {"b", "a", "ab"}), "a, ab, b");
    EXPECT_EQ(caption_text(" spaced ", {}), " spaced ");
    EXPECT_EQ(caption_text("", {"pixiv"}), "");
}

// The split depends on the item id alone. The first three values are the standard 64-bit FNV-1a
// results; a change to the hash would move items between training and validation in later exports.
TEST(ExportSplit, FnvHashAndThreshold) {
    EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ull);
    // Every id stays on its side whatever else is exported, and a fraction
    // of 0 puts every id into training.
    int val = 0;
    for (int i = 0; i < 2000; ++i) {
        std::string id = "kemono:" + std::to_string(i);
        bool v = is_validation_item(id, 0.1f);
        // The hash is reduced to 0..999 and compared with the fraction times 1000, so 0.1 selects
        // remainders 0 to 99.
        EXPECT_EQ(v, fnv1a64(id) % 1000 < 100) << id;
        EXPECT_FALSE(is_validation_item(id, 0.0f));
        val += v;
    }
    // About 200 of 2000 ids are expected at a fraction of 0.1; the wide limits leave room for an
    // uneven spread of hashes.
    EXPECT_GT(val, 100);
    EXPECT_LT(val, 320);
}

TEST(ExportNearDuplicates, WithinTheDistanceAnywhereInTheAcceptedHashes) {
    // Hashes 20 or more bits away from 0, one per position, and one close
    // one put at positions inside and after the blocks of the fast path.
    std::vector<std::uint64_t> far;
    // Each value has exactly 20 bits set, and the largest shift, 39, keeps them all within 64
    // bits. No limit in the table exceeds 16, so these hashes never match by themselves.
    for (int i = 0; i < 130; ++i) far.push_back(0x000fffffull << (i % 40));
    struct Case {
        std::size_t size;
        std::size_t at;
        std::uint64_t close;
        std::uint32_t bits;
        bool near;
    };
    // The hash looked up is 0, so the distance is the number of set bits in close. 0x3ff has 10
    // and matches a limit of 10; 0x7ff has 11 and fails at 10 but passes at 11. A limit of 0
    // accepts an identical hash only.
    const Case cases[] = {
        {0, 0, 0, 16, false},        {130, 0, 0x3ff, 10, true},    {130, 63, 0x3ff, 10, true},
        {130, 64, 0x7ff, 10, false}, {130, 127, 0x7ff, 11, true},  {130, 129, 0x1, 0, false},
        {130, 129, 0x0, 0, true},    {65, 64, 0xffff, 16, true},   {63, 62, 0x1ffff, 16, false},
    };
    for (const auto& c : cases) {
        std::vector<std::uint64_t> accepted(far.begin(), far.begin() + c.size);
        // With size 0 there is no element to replace, and an empty list must give false.
        if (c.size) accepted[c.at] = c.close;
        EXPECT_EQ(near_any(0, accepted, c.bits), c.near) << c.size << " " << c.at << " " << c.bits;
    }
}

// DEDUP_HAMMING_BITS is cleared first so that a value from the surrounding environment cannot
// disturb the expected default of 10.
TEST(ExportRequestForm, DefaultsLimitsAndRawTexts) {
    ::unsetenv("DEDUP_HAMMING_BITS");
    auto d = read_export_request(parse_form(""));
    EXPECT_EQ(d.layout, "flat");
    EXPECT_EQ(d.captions, "none");
    EXPECT_EQ(d.trigger, "");
    EXPECT_EQ(d.repeats, 10u);
    EXPECT_EQ(d.dedup_bits, 10u);
    EXPECT_FALSE(d.min_score);
    EXPECT_EQ(d.val_frac, 0.0f);
    EXPECT_TRUE(d.full_res);
    EXPECT_FALSE(d.overwrite);
    // No value at all when the field is absent, unlike the empty string that concept= gives below.
    EXPECT_FALSE(d.concept_text);

    // Words are compared exactly: Kohya is not the kohya layout, None does not switch captions
    // off, and yes does not count as true for full_res. Numbers out of range are moved to the
    // nearest limit: repeats 0 to 1, dedup_bits 40 to 16, val_frac 2 to 0.9.
    auto r = read_export_request(
        parse_form("layout=Kohya&captions=None&repeats=0&dedup_bits=40&val_frac=2&full_res=yes&concept=&overwrite=1"));
    EXPECT_FALSE(r.kohya());
    EXPECT_TRUE(r.write_captions());
    EXPECT_EQ(r.repeats, 1u);
    EXPECT_EQ(r.dedup_bits, 16u);
    EXPECT_EQ(r.val_frac, 0.9f);
    EXPECT_FALSE(r.full_res);
    EXPECT_EQ(r.concept_text, "");
    EXPECT_TRUE(r.overwrite);
    EXPECT_EQ(read_export_request(parse_form("val_frac=-1")).val_frac, 0.0f);
    EXPECT_TRUE(read_export_request(parse_form("layout=kohya")).kohya());
}

TEST(ExportRequestForm, ScoreThresholdIsReadRaw) {
    struct Case {
        std::string raw;
        std::optional<float> want;
    };
    // The text must be a number from end to end, so a space on either side gives no threshold. One
    // leading plus is accepted, but not +-1. 1e39 is beyond the largest float and becomes infinity
    // instead of being refused.
    const Case cases[] = {
        {"0.5", 0.5f}, {"+0.25", 0.25f}, {"-1", -1.0f}, {"1e2", 100.0f}, {" 0.5", std::nullopt},
        {"0.5 ", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt}, {"+-1", std::nullopt},
        {"1e39", std::numeric_limits<float>::infinity()}, {"inf", std::numeric_limits<float>::infinity()},
        {"-Infinity", -std::numeric_limits<float>::infinity()},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_score_threshold(c.raw), c.want) << c.raw;
    // Checked apart from the table because NaN never equals itself, so EXPECT_EQ could not confirm
    // it.
    auto nan = parse_score_threshold("NaN");
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(*nan));
}

// Builds an item for the selection tests. Whether it is kept is expressed through flags: a
// rejected item gets one reason, and a kept one leaves them at their default. The manual argument
// also picks which reason is written.
curator::JobItem job_item(std::string id, curator::ItemStage stage, std::optional<float> score, bool kept,
                          bool manual) {
    curator::JobItem it;
    it.item.id = std::move(id);
    it.stage = stage;
    it.scores.vuzaviz_score = score;
    if (!kept) it.flags = std::vector<std::string>{manual ? "manual" : "vuzaviz<0.70"};
    it.manual = manual;
    return it;
}

TEST(ExportSelection, WhichItemsAnExportTakes) {
    using curator::ItemStage;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        curator::JobItem item;
        std::optional<float> min_score;
        bool want;
    };
    // A manual decision overrides both stage and score. Otherwise the item must be classified, and
    // a threshold, when given, replaces the kept state: a rejected item at exactly 0.5 is taken, a
    // kept one at 0.4 is not. A missing score fails even a threshold of 0, and nothing reaches
    // NaN.
    const Case cases[] = {
        {"kept", job_item("a", ItemStage::classified, 0.9f, true, false), std::nullopt, true},
        {"rejected", job_item("a", ItemStage::classified, 0.9f, false, false), std::nullopt, false},
        {"kept, not classified", job_item("a", ItemStage::downloaded, 0.9f, true, false), std::nullopt, false},
        {"rejected, score reaches threshold", job_item("a", ItemStage::classified, 0.5f, false, false), 0.5f, true},
        {"kept, score below threshold", job_item("a", ItemStage::classified, 0.4f, true, false), 0.5f, false},
        {"no score with threshold", job_item("a", ItemStage::classified, std::nullopt, true, false), 0.0f, false},
        {"NaN threshold", job_item("a", ItemStage::classified, 0.9f, true, false), nan, false},
        {"manually kept, never classified", job_item("a", ItemStage::matched, std::nullopt, true, true), 0.5f, true},
        {"manually kept, low score", job_item("a", ItemStage::classified, 0.1f, true, true), 0.5f, true},
        {"manually rejected, high score", job_item("a", ItemStage::classified, 0.9f, false, true), 0.5f, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_exportable(c.item, c.min_score), c.want) << c.what;
}

TEST(ExportSelection, OrderIsManualThenScoreThenId) {
    using curator::ItemStage;
    // The input is deliberately out of order and has ties at 0.5 and 0.0, which the id has to
    // settle.
    std::vector<curator::JobItem> items = {
        job_item("c", ItemStage::classified, 0.5f, true, false),
        job_item("b", ItemStage::classified, 0.5f, true, false),
        job_item("z", ItemStage::classified, std::nullopt, true, false),
        job_item("d", ItemStage::classified, 0.9f, true, false),
        job_item("y", ItemStage::matched, 0.1f, true, true),
        job_item("ab", ItemStage::classified, 0.0f, true, false),
        job_item("a", ItemStage::classified, 0.0f, true, false),
    };
    sort_export_order(items);
    std::vector<std::string> ids;
    for (auto& i : items) ids.push_back(i.item.id);
    // y leads as the manual item despite its score of 0.1. Then scores fall from 0.9 to 0.0, with
    // b before c and a before ab, and z, which has no score, ends the list.
    EXPECT_EQ(ids, (std::vector<std::string>{"y", "d", "b", "c", "a", "ab", "z"}));
}

TEST(ExportRecord, OneLineWithEveryKeySorted) {
    curator::JobItem it;
    it.item.id = "kemono:1:2";
    it.item.tags = {"source:x", "art"};
    // Keys and tags are added out of order on purpose; the expected text has them sorted.
    it.item.meta["title"] = "T";
    it.item.meta["referer"] = "r";
    it.item.meta["creator"] = "c";
    it.class_result.color_mode = "mono";
    it.class_result.subjects = 2;
    it.class_result.is_photo = false;
    it.scores.vuzaviz_score = 0.7f;
    // JSON has no infinity or NaN, so this score and component a below must be written as null.
    it.scores.aesthetic = std::numeric_limits<float>::infinity();
    it.scores.components = std::map<std::string, float>{{"b", 0.5f}, {"a", std::nanf("")}};
    it.scores.materials = std::vector<worker::Material>{{"stone", 0.25f}};
    it.scores.regions = json::parse(R"([{"y":1,"x":2}])");
    it.scores.domain = "art";
    it.phash = "ff00";
    it.worker_error = "boom";
    it.manual = true;
    // Sorting reaches into nested values too: the region given as y, x comes out as x, y. Fields
    // that were never set are written as null instead of being left out, and 0.7f appears as its
    // exact single-precision value widened to double.
    EXPECT_EQ(export_record_json(it, "abc.jpg", "val", "full"),
              R"({"category_tags":["art","source:x"],)"
              R"("class":{"color_mode":"mono","has_text":null,"is_photo":false,"rating":null,"style":null,"subjects":2},)"
              R"("file":"abc.jpg","id":"kemono:1:2","manual_override":true,)"
              R"("meta":{"creator":"c","referer":"r","title":"T"},"needs_review":false,"phash":"ff00",)"
              R"("resolution":"full","scores":{"aesthetic":null,"chroma_mean":null,"components":{"a":null,"b":0.5},)"
              R"("domain":"art","domain_conf":null,"glcm_contrast":null,"glcm_homogeneity":null,"grey_frac":null,)"
              R"("materials":[{"name":"stone","score":0.25}],"monochrome_conf":null,"region_coverage":null,)"
              R"("region_score":null,"regions":[{"x":2,"y":1}],"stone_material_conf":null,"stone_tone_delta_e":null,)"
              R"("vuzaviz_clip":null,"vuzaviz_heuristic":null,"vuzaviz_probe":null,"vuzaviz_score":0.699999988079071},)"
              R"("served_url":null,"split":"val","worker_error":"boom"})");

    // An item without scores still writes all 19 of them, as nulls.
    curator::JobItem bare;
    bare.item.id = "x";
    auto v = json::parse(export_record_json(bare, "image.bin", "train", "thumbnail")).as_object();
    const auto& scores = v.at("scores").as_object();
    EXPECT_EQ(scores.size(), 19u);
    for (const auto& kv : scores) EXPECT_TRUE(kv.value().is_null()) << kv.key();
    EXPECT_EQ(v.at("class").as_object().size(), 6u);
    // Empty collections stay an empty array and an empty object, so a reader of the record need
    // not handle null for them.
    EXPECT_EQ(v.at("category_tags"), json::array());
    EXPECT_EQ(v.at("meta"), json::object());
}

// The files have always held single-precision scores widened; a record value
// that is not a float's is rounded the same way where the file is written.
TEST(ExportRecord, ScoresAreWrittenInSinglePrecision) {
    // 0.7f and 0.7 must give the same text, because the double is rounded to float first. The sum
    // 0.1 + 0.2 likewise loses its double-precision tail and becomes the float nearest 0.3.
    struct Case {
        double score;
        const char* want;
    } cases[] = {
        {0.7f, "0.699999988079071"},
        {0.7, "0.699999988079071"},
        {0.1 + 0.2, "0.30000001192092896"},
        {std::nan(""), "null"},
    };
    for (const auto& c : cases) {
        curator::JobItem it;
        it.item.id = "x";
        it.scores.probe = c.score;
        it.scores.glcm_contrast = c.score;
        auto text = export_record_json(it, "image.bin", "train", "thumbnail");
        // The comma is part of the searched text, so the whole number has to match and not just
        // its first digits.
        EXPECT_NE(text.find(std::string("\"vuzaviz_probe\":") + c.want + ","), std::string::npos) << c.score << text;
        EXPECT_NE(text.find(std::string("\"glcm_contrast\":") + c.want + ","), std::string::npos) << c.score << text;
    }
}

TEST(ExportManifest, IndentedSortedWithoutFinalLineEnd) {
    ManifestFacts m;
    m.name = "cats";
    m.job_id = "0123abcd-0000-4000-8000-000000000000";
    m.dork = "cat -dog";
    // Filled by position: 3 is written as count, 2 as deduped and the final 0 as copy_failures.
    m.counters = {3, 1, 2, 1, 1, 0};
    m.dedup_bits = 10;
    m.layout = "kohya";
    m.captions = "tags";
    m.trigger = "";
    m.full_res = true;
    // An infinite threshold cannot be written in JSON and appears as null under
    // min_score_override.
    m.min_score = std::numeric_limits<float>::infinity();
    m.vuzaviz_threshold = 0.7f;
    m.probe_weight = 0.85f;
    // Parsed JSON is embedded as an object, not as a quoted string. Its keys are sorted and
    // indented like the rest, so blend moves ahead of clip_id, and the empty array stays on one
    // line.
    m.worker_provenance = json::parse(R"({"clip_id":"ViT","blend":{"probe":0.5},"tags":[]})");
    EXPECT_EQ(export_manifest_json(m),
              "{\n"
              "  \"captions\": \"tags\",\n"
              "  \"copy_failures\": 0,\n"
              "  \"count\": 3,\n"
              "  \"dedup_bits\": 10,\n"
              "  \"deduped\": 2,\n"
              "  \"dork\": \"cat -dog\",\n"
              "  \"full_res_requested\": true,\n"
              "  \"full_res_upgraded\": 1,\n"
              "  \"job_id\": \"0123abcd-0000-4000-8000-000000000000\",\n"
              "  \"layout\": \"kohya\",\n"
              "  \"min_score_override\": null,\n"
              "  \"name\": \"cats\",\n"
              "  \"probe_weight\": 0.8500000238418579,\n"
              "  \"thumbnail_fallbacks\": 1,\n"
              "  \"trigger\": \"\",\n"
              "  \"val_count\": 1,\n"
              "  \"vuzaviz_threshold\": 0.699999988079071,\n"
              "  \"worker_provenance\": {\n"
              "    \"blend\": {\n"
              "      \"probe\": 0.5\n"
              "    },\n"
              "    \"clip_id\": \"ViT\",\n"
              "    \"tags\": []\n"
              "  }\n"
              "}");
}

}  // namespace
}  // namespace gf::handlers
