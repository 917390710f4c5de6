/*
 * Checks GET /library/items from the query string down to the bytes of the reply, together with
 * the link and row writers. Plain tests compare append_library_item with a reference object
 * written by core::to_sorted_json, and fix how file names turn into links. The LibraryListing
 * tests send requests to a server whose catalog SetUp fills with four items, three of which can be
 * listed, and compare ids, totals, the clamped limit and offset, and refusals.
 */
#include "core/json_text.hpp"
#include "handlers/library/links.hpp"
#include "handlers/library/listing.hpp"
#include "handlers/library/stored_json.hpp"
#include "library_fixture.hpp"

#include <cmath>
#include <limits>

namespace gf::library::test {
namespace {

// Keeps the reply's order, so comparing the result checks sorting as well as which items matched.
std::vector<std::string> ids_of(const json::value& reply) {
    std::vector<std::string> out;
    for (const auto& it : reply.at("items").as_array()) out.emplace_back(it.at("id").as_string());
    return out;
}

// The marks ~ . _ - stay as they are, while é, two bytes in UTF-8, is encoded byte by byte as
// %C3%A9.
TEST(LibraryLinks, ComponentEncodingAndCacheLinks) {
    EXPECT_EQ(handlers::percent_encode_component("kemono:patreon:1 2/é~._-"),
              "kemono%3Apatreon%3A1%202%2F%C3%A9~._-");
    EXPECT_EQ(handlers::percent_encode_component("."), ".");
    EXPECT_EQ(handlers::full_url("a:b"), "/full?id=a%3Ab");

    struct Case {
        std::optional<std::string> stored;
        std::optional<std::string> url;
    };
    // Only the last part of a stored path counts, cut at either slash or backslash. No link is
    // given when that part is empty, is a device name reserved on Windows, starts with a dot or,
    // as with the 129 characters here, is too long.
    const std::vector<Case> cases = {
        {"/srv/cache/ab.jpg", "/cache/ab.jpg"},
        {"cache\\img\\ab.jpg", "/cache/ab.jpg"},
        {"cache/a b.jpg", "/cache/a%20b.jpg"},
        {"ab.jpg", "/cache/ab.jpg"},
        {"cache/", std::nullopt},
        {"cache/CON.jpg", std::nullopt},
        {"cache/.hidden.jpg", std::nullopt},
        {"cache/" + std::string(129, 'x'), std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(handlers::cache_url(c.stored), c.url) << c.stored.value_or("(none)");
}

// The row as a JSON value, for the writer to write: what the reply's own
// text must match byte for byte.
json::value optional_text(const std::optional<std::string>& v) { return v ? json::value(*v) : json::value(nullptr); }

// Null means that nothing was recorded, which has to stay distinct from false.
json::value optional_bool(std::optional<bool> v) { return v ? json::value(*v) : json::value(nullptr); }

json::array text_array(const std::vector<std::string>& texts) {
    json::array out;
    for (const auto& t : texts) out.emplace_back(t);
    return out;
}

// Builds the expected object for a row. A key added to the reply has to be added here as well, or
// the byte comparison fails; the order of the assignments does not matter, because the writer
// sorts the keys.
json::object library_item_json(const store::LibraryRow& row) {
    json::object o;
    o["domain"] = optional_text(row.domain);
    o["full_url"] = handlers::full_url(row.source_item_id);
    o["id"] = row.source_item_id;
    o["is_thumbnail"] = row.is_thumbnail;
    o["item_id"] = row.item_id;
    o["keep"] = optional_bool(row.keep);
    o["manual"] = optional_bool(row.manual);
    o["materials"] = text_array(row.materials);
    std::optional<json::value> meta = row.meta_json ? handlers::parse_stored_json(*row.meta_json) : std::nullopt;
    o["meta"] = meta ? std::move(*meta) : json::value(nullptr);
    o["phash"] = optional_text(row.phash);
    o["score"] = row.vuzaviz_score ? core::json_f64(*row.vuzaviz_score) : json::value(nullptr);
    o["source"] = row.source;
    o["tags"] = text_array(row.tags);
    o["url"] = optional_text(handlers::cache_url(row.local_path));
    return o;
}

TEST(LibraryListingText, EachRowIsWrittenAsTheJsonWriterWritesItsObject) {
    // The reply is written row by row straight onto its text; every row must
    // read byte for byte as the sorted writer writes the row's JSON object.
    auto row = [](auto f) {
        store::LibraryRow r;
        r.item_id = 7;
        r.source_item_id = "kemono:patreon:7";
        r.source = "kemono";
        f(r);
        return r;
    };
    const std::vector<std::pair<const char*, store::LibraryRow>> cases = {
        {"bare row", row([](auto&) {})},
        {"every field set",
         row([](auto& r) {
             r.local_path = "/srv/cache/ab cd.png";
             r.phash = "ffee00";
             // This is 0.7 stored as a float and widened to double, so the digits of the widened
             // value have to be printed.
             r.vuzaviz_score = 0.699999988079071;
             r.domain = "Sculpture";
             r.keep = true;
             r.manual = false;
             r.is_thumbnail = true;
             // In z the key b comes before a, so nested objects must be sorted too.
             r.meta_json = R"({"title":"a \"b\"\n","creator":"x","n":[1,2.5,1e300],"z":{"b":1,"a":null}})";
             r.tags = {"angel", "stone ruin", "ü"};
             r.materials = {"basalt", "marble"};
         })},
        {"escapes and control bytes in texts",
         row([](auto& r) {
             // The id reaches the reply twice, escaped as JSON under id and percent-encoded under
             // full_url, so both paths meet the quotes and control bytes.
             r.source_item_id = "deviantart:\"quote\"\\back\x01\x1f";
             r.source = "tab\there";
             r.tags = {"new\nline"};
         })},
        {"unreadable stored metadata, unsafe file name",
         row([](auto& r) {
             r.meta_json = "{not json";
             r.local_path = "cache/CON.jpg";
         })},
        {"scores at the edges",
         row([](auto& r) {
             // The expected side goes through core::json_f64, so this fixes that the two writers
             // agree on NaN, not which text they write.
             r.vuzaviz_score = std::numeric_limits<double>::quiet_NaN();
             r.keep = false;
             r.manual = true;
         })},
        {"whole and tiny scores", row([](auto& r) { r.vuzaviz_score = 1.0; r.meta_json = "[]"; })},
        {"tiny score", row([](auto& r) { r.vuzaviz_score = 1.5e-7; r.meta_json = "null"; })},
    };
    for (const auto& [name, r] : cases) {
        std::string streamed;
        handlers::append_library_item(streamed, r);
        EXPECT_EQ(streamed, core::to_sorted_json(library_item_json(r))) << name;
    }
}

class LibraryListing : public ::testing::Test {
protected:
    void SetUp() override {
        a = lib.add({.id = "kemono:1", .file = "a.jpg", .source_tags = {"Stone"}});
        b = lib.add({.id = "kemono:50%", .file = "b.jpg", .source_tags = {"stone", "fresco"}});
        c = lib.add({.id = "pixiv:a_b", .file = "c.jpg"});
        // Has no local copy and is left out of the totals below, although it carries the tag
        // stone.
        lib.add({.id = "deviantart:nofile", .file = std::nullopt, .source_tags = {"stone"}});
        // Gives each row its own last_seen, so that newest first is a fixed order: pixiv:a_b,
        // kemono:50%, kemono:1.
        lib.exec("UPDATE items SET last_seen = item_id");
        lib.decide("kemono:1", 0.9f, "photo", {"marble"}, true);
        // A rejection made by hand; pixiv:a_b gets no decision, so the set holds a kept, a
        // rejected and an undecided item.
        lib.decide("kemono:50%", 0.25f, "2d_art", {}, false, true);
    }

    LibraryServer lib;
    std::int64_t a = 0, b = 0, c = 0;
};

// The q and tag filters are trimmed, and a blank q filters nothing: +++ decodes to three spaces
// and lists all three items. Tag and material match without regard to case, the domain only
// exactly. kept=false means no filter rather than rejected items only, and a min_score of 0, nan
// or -inf lets the unscored item through.
TEST_F(LibraryListing, FiltersAndPagingReachTheCatalog) {
    struct Case {
        std::string query;
        std::vector<std::string> ids;
        std::int64_t total, limit, offset;
    };
    const std::vector<std::string> all = {"pixiv:a_b", "kemono:50%", "kemono:1"};
    // limit is clamped to 1 to 500, so 0 and -7 give 1 and 100000 gives 500, and the reply names
    // the clamped value. A negative offset becomes 0, and one past the end gives no items but
    // still the full total, since total counts matches before paging.
    const std::vector<Case> cases = {
        {"", all, 3, 120, 0},
        {"?q=50%25", {"kemono:50%"}, 1, 120, 0},
        {"?q=a_b", {"pixiv:a_b"}, 1, 120, 0},
        {"?q=+++", all, 3, 120, 0},
        {"?tag=+STONE+", {"kemono:50%", "kemono:1"}, 2, 120, 0},
        {"?material=Marble", {"kemono:1"}, 1, 120, 0},
        {"?domain=photo", {"kemono:1"}, 1, 120, 0},
        {"?domain=Photo", {}, 0, 120, 0},
        {"?min_score=0.5", {"kemono:1"}, 1, 120, 0},
        {"?min_score=0", all, 3, 120, 0},
        {"?min_score=nan", all, 3, 120, 0},
        {"?min_score=-inf", all, 3, 120, 0},
        {"?kept=true", {"kemono:1"}, 1, 120, 0},
        {"?kept=false", all, 3, 120, 0},
        {"?tag=stone&kept=true&domain=photo", {"kemono:1"}, 1, 120, 0},
        {"?limit=1", {"pixiv:a_b"}, 3, 1, 0},
        {"?limit=0", {"pixiv:a_b"}, 3, 1, 0},
        {"?limit=-7", {"pixiv:a_b"}, 3, 1, 0},
        {"?limit=%2B2", {"pixiv:a_b", "kemono:50%"}, 3, 2, 0},
        {"?limit=100000", all, 3, 500, 0},
        {"?offset=-5", all, 3, 120, 0},
        {"?limit=2&offset=2", {"kemono:1"}, 3, 2, 2},
        {"?offset=10", {}, 3, 120, 10},
        {"?other=1&other=2", all, 3, 120, 0},
    };
    for (const auto& c : cases) {
        auto reply = lib->get("/library/items" + c.query);
        ASSERT_EQ(reply.status, 200u) << c.query << ": " << reply.body;
        EXPECT_EQ(reply.header("content-type"), "application/json") << c.query;
        auto body = json::parse(reply.body);
        EXPECT_EQ(ids_of(body), c.ids) << c.query;
        EXPECT_EQ(body.at("total").as_int64(), c.total) << c.query;
        EXPECT_EQ(body.at("limit").as_int64(), c.limit) << c.query;
        EXPECT_EQ(body.at("offset").as_int64(), c.offset) << c.query;
        EXPECT_EQ(keys_of(body.as_object()), (std::vector<std::string>{"items", "limit", "offset", "total"}));
    }
}

// A total no count table keeps is kept between requests, and follows each
// change at once: the next reply has the new total, not marked stale.
TEST_F(LibraryListing, AKeptTotalFollowsEachChange) {
    const std::string query = "/library/items?tag=stone&q=kemono";
    std::int64_t before = lib->get_json(query).at("total").as_int64();
    // The total starts at 2 and runs 3, 2, 3, 2. The moved item counts only while it has both the
    // kemono id and the tag, so each round changes two tables. The changes are plain SQL, so a
    // kept total has to notice writes that do not come through the store's own functions.
    for (int round = 0; round < 4; ++round) {
        // One more stone item from a source the text finds, or one fewer.
        if (round % 2 == 0) lib.exec("UPDATE items SET source_item_id = 'kemono:moved' WHERE item_id = " + std::to_string(c));
        else lib.exec("UPDATE items SET source_item_id = 'pixiv:a_b' WHERE item_id = " + std::to_string(c));
        lib.exec(round % 2 == 0 ? "INSERT INTO tags (item_id, tag, kind) VALUES (" + std::to_string(c) + ", 'stone', 'user')"
                                : "DELETE FROM tags WHERE item_id = " + std::to_string(c) + " AND tag = 'stone'");
        const std::int64_t after = round % 2 == 0 ? before + 1 : before - 1;
        auto body = lib->get_json(query);
        EXPECT_EQ(body.at("total").as_int64(), after) << "round " << round;
        EXPECT_EQ(keys_of(body.as_object()), (std::vector<std::string>{"items", "limit", "offset", "total"}));
        before = after;
    }
}

// An out-of-range number is clamped, but a value that cannot be read is refused, and so is the
// last limit, which does not fit in 64 bits. An empty number or flag is refused too, not taken as
// absent, and kept takes just the exact words true and false.
TEST_F(LibraryListing, BadQueryStringsAreRefusedInPlainText) {
    struct Case {
        std::string query;
        std::string reason;  // expected after the common opening; empty: any
    };
    const std::vector<Case> cases = {
        {"?limit=ten", ""},
        {"?offset=", ""},
        {"?min_score=", ""},
        {"?min_score=0.5x", ""},
        {"?kept=1", "provided string was not `true` or `false`"},
        {"?kept=True", "provided string was not `true` or `false`"},
        {"?kept=", "provided string was not `true` or `false`"},
        {"?q=a&q=b", "duplicate field `q`"},
        {"?limit=99999999999999999999", ""},
    };
    for (const auto& c : cases) {
        auto reply = lib->get("/library/items" + c.query);
        EXPECT_EQ(reply.status, 400u) << c.query;
        EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8") << c.query;
        EXPECT_TRUE(reply.body.starts_with("Failed to deserialize query string")) << c.query << ": " << reply.body;
        if (!c.reason.empty()) {
            EXPECT_TRUE(reply.body.ends_with(c.reason)) << c.query << ": " << reply.body;
        }
    }
}

TEST_F(LibraryListing, EachItemCarriesItsRowAndLinks) {
    // The metadata keys are stored out of order on both levels and must come back sorted. Only a
    // b.jpg of the backslash path survives into the link, with its space as %20.
    lib.exec("UPDATE items SET meta_json = '{\"title\":\"Marble\",\"b\":1,\"a\":{\"z\":1,\"y\":2}}', "
             "phash = 'ff00', local_path = 'cache\\img\\a b.jpg' WHERE item_id = " + std::to_string(a));
    lib.exec("INSERT INTO tags (item_id, tag, kind, score) VALUES (" + std::to_string(a) + ", 'fav', 'user', NULL), (" +
             std::to_string(a) + ", 'stone', 'user', NULL)");
    auto body = lib->get_json("/library/items?q=kemono:1");
    ASSERT_EQ(body.at("items").as_array().size(), 1u);
    const auto& item = body.at("items").at(0).as_object();
    EXPECT_EQ(keys_of(item), (std::vector<std::string>{"domain", "full_url", "id", "is_thumbnail", "item_id", "keep",
                                                       "manual", "materials", "meta", "phash", "score", "source",
                                                       "tags", "url"}));
    EXPECT_EQ(json::serialize(item.at("meta")), R"({"a":{"y":2,"z":1},"b":1,"title":"Marble"})");
    EXPECT_EQ(item.at("full_url"), "/full?id=kemono%3A1");
    EXPECT_EQ(item.at("url"), "/cache/a%20b.jpg");
    EXPECT_EQ(item.at("item_id").as_int64(), a);
    EXPECT_EQ(item.at("domain"), "photo");
    EXPECT_EQ(item.at("keep"), true);
    EXPECT_EQ(item.at("manual"), false);
    EXPECT_EQ(item.at("phash"), "ff00");
    EXPECT_EQ(item.at("source"), "kemono");
    EXPECT_EQ(item.at("is_thumbnail"), false);
    // The score is recorded as a float, so 0.9 comes back as about 0.89999998 and is compared
    // within a tolerance.
    EXPECT_NEAR(item.at("score").to_number<double>(), 0.9, 1e-6);
    EXPECT_EQ(json::serialize(item.at("materials")), R"(["marble"])");
    // A text stored as a source and as a user tag is listed once.
    auto tags = item.at("tags").as_array();
    EXPECT_EQ(std::count(tags.begin(), tags.end(), json::value("stone")), 1);
    EXPECT_NE(std::find(tags.begin(), tags.end(), json::value("fav")), tags.end());

    auto rejected = lib->get_json("/library/items?q=50%25").at("items").at(0);
    EXPECT_EQ(rejected.at("keep"), false);
    EXPECT_EQ(rejected.at("manual"), true);
}

// pixiv:a_b has no recorded outcome, so keep, manual, score and domain are null and not false or
// 0. Its reserved file name costs it the url, but the row stays in the list and full_url is still
// given, as that is built from the id.
TEST_F(LibraryListing, MissingAndUnreadableValuesAreNull) {
    lib.exec("UPDATE items SET meta_json = '{\"title\":', local_path = 'cache/CON.jpg' WHERE item_id = " +
             std::to_string(c));
    auto reply = lib->get("/library/items?q=pixiv");
    ASSERT_EQ(reply.status, 200u);
    // The whole item as it goes on the wire: nulls and empty lists, no absent keys.
    EXPECT_EQ(reply.body, R"({"items":[{"domain":null,"full_url":"/full?id=pixiv%3Aa_b","id":"pixiv:a_b",)"
                          R"("is_thumbnail":false,"item_id":)" + std::to_string(c) +
                              R"(,"keep":null,"manual":null,"materials":[],"meta":null,"phash":null,)"
                              R"("score":null,"source":"pixiv","tags":[],"url":null}],)"
                              R"("limit":120,"offset":0,"total":1})");
}

}  // namespace
}  // namespace gf::library::test
