/*
 * Exercises the library's statistics, tag counts and user tagging. Fixtures fill the catalog
 * directly, requests then go through HTTP, and some results are read from the tables because the
 * reply to a tag write does not say what changed. Tags of several kinds share one table: source
 * tags arrive with the item, material tags with a decision, and user tags through the tag
 * endpoint.
 */
#include "library_fixture.hpp"

namespace gf::library::test {
namespace {

// Keeps the order of the reply, since callers compare ranked lists. It also checks that an element
// has no keys besides count and tag.
std::vector<std::pair<std::string, std::int64_t>> counts_of(const json::value& reply) {
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const auto& t : reply.at("tags").as_array()) {
        EXPECT_EQ(keys_of(t.as_object()), (std::vector<std::string>{"count", "tag"}));
        out.emplace_back(std::string(t.at("tag").as_string()), t.at("count").as_int64());
    }
    return out;
}

TEST(LibraryStats, CountsInKeyOrder) {
    LibraryServer lib;
    auto empty = lib->get("/library/stats");
    ASSERT_EQ(empty.status, 200u);
    EXPECT_EQ(empty.header("content-type"), "application/json");
    // An empty catalog answers zeros, not nulls or missing keys.
    EXPECT_EQ(empty.body, R"({"decided":0,"embeddings":0,"items":0,"kept":0,"scored":0,"tags":0})");

    lib.add({.id = "kemono:1", .file = "a.jpg", .source_tags = {"stone", "statue"}});
    lib.add({.id = "kemono:2", .file = "b.jpg"});
    // Both items get a score and a verdict, so decided and scored become 2, while the final true
    // or false makes just the first one kept.
    lib.decide("kemono:1", 0.9f, std::nullopt, {}, true);
    lib.decide("kemono:2", 0.1f, std::nullopt, {}, false);
    // The 2 under tags comes from stone and statue on the first item, as both decisions carry
    // empty tag lists.
    EXPECT_EQ(lib->get("/library/stats").body,
              R"({"decided":2,"embeddings":0,"items":2,"kept":1,"scored":2,"tags":2})");
}

class LibraryTagCounts : public ::testing::Test {
protected:
    // Leaves source tags stone on both items and statue on one, material tags marble on both and
    // granite on one, and one user tag, stone, on the first item.
    void SetUp() override {
        one = lib.add({.id = "kemono:1", .file = "a.jpg", .source_tags = {"stone", "statue"}});
        two = lib.add({.id = "kemono:2", .file = "b.jpg", .source_tags = {"stone"}});
        lib.decide("kemono:1", 0.9f, std::nullopt, {"marble", "granite"}, true);
        lib.decide("kemono:2", 0.9f, std::nullopt, {"marble"}, true);
        // The same text under two kinds on one item still counts that item once.
        lib.exec("INSERT INTO tags (item_id, tag, kind, score) VALUES (" + std::to_string(one) +
                 ", 'stone', 'user', NULL)");
    }
    LibraryServer lib;
    std::int64_t one = 0, two = 0;
};

TEST_F(LibraryTagCounts, ByKindOrAcrossKinds) {
    using Counts = std::vector<std::pair<std::string, std::int64_t>>;
    auto all = counts_of(lib->get_json("/library/tags"));
    ASSERT_EQ(all.size(), 4u);
    // The map drops the order of the reply, because nothing here fixes the order of marble and
    // stone at 2 or of granite and statue at 1.
    std::map<std::string, std::int64_t> by_tag(all.begin(), all.end());
    // Stone has three rows, two of kind source and one of kind user, but they belong to two items,
    // so it counts 2.
    EXPECT_EQ(by_tag, (std::map<std::string, std::int64_t>{{"granite", 1}, {"marble", 2}, {"statue", 1}, {"stone", 2}}));
    // Most used first; equal counts in the database's order.
    EXPECT_EQ(all[0].second, 2);
    EXPECT_EQ(all[1].second, 2);

    EXPECT_EQ(counts_of(lib->get_json("/library/tags?kind=material&limit=24")), (Counts{{"marble", 2}, {"granite", 1}}));
    EXPECT_EQ(counts_of(lib->get_json("/library/tags?kind=user")), (Counts{{"stone", 1}}));
    EXPECT_EQ(counts_of(lib->get_json("/library/tags?kind=source&limit=1")), (Counts{{"stone", 2}}));
    // A limit below 1 is raised to 1. Material has two tags, so reading 0 or -3 as "none" or "no
    // limit" would give 0 or 2 entries.
    EXPECT_EQ(counts_of(lib->get_json("/library/tags?kind=material&limit=0")).size(), 1u);
    EXPECT_EQ(counts_of(lib->get_json("/library/tags?kind=material&limit=-3")).size(), 1u);
    EXPECT_EQ(counts_of(lib->get_json("/library/tags?limit=1000")).size(), 4u);
}

TEST_F(LibraryTagCounts, UnknownKindsAreEmptyAndBadLimitsRefused) {
    // The kind is matched exactly, including case. An empty kind is a kind without tags, not the
    // same as leaving the filter out.
    for (const char* q : {"?kind=", "?kind=Material", "?kind=nothing"}) {
        auto reply = lib->get(std::string("/library/tags") + q);
        EXPECT_EQ(reply.status, 200u) << q;
        EXPECT_EQ(reply.body, R"({"tags":[]})") << q;
    }
    // A repeated parameter is refused like a limit that is not a number, even when it is the kind.
    // These refusals are plain text, unlike the JSON errors of the tag endpoint.
    for (const char* q : {"?limit=ten", "?limit=", "?kind=a&kind=b", "?limit=1&limit=2"}) {
        auto reply = lib->get(std::string("/library/tags") + q);
        EXPECT_EQ(reply.status, 400u) << q;
        EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8") << q;
        EXPECT_TRUE(reply.body.starts_with("Failed to deserialize query string")) << q;
    }
}

TEST(LibraryTagCountsEmpty, EmptyCatalogListsNothing) {
    LibraryServer lib;
    EXPECT_EQ(lib->get("/library/tags").body, R"({"tags":[]})");
}

class LibraryUserTag : public ::testing::Test {
protected:
    // The source tag has the same text as the user tag added later, so a write that ignored the
    // kind would show up.
    void SetUp() override { item = lib.add({.id = "kemono:7", .file = "a.jpg", .source_tags = {"sky blue"}}); }

    std::vector<std::string> user_tags() {
        // The guard is declared before the statement and so destroyed after it, which keeps the
        // catalog locked for as long as the statement exists.
        auto guard = store::lock_catalog(lib.catalog());
        SQLite::Statement st(guard.db(), "SELECT tag FROM tags WHERE kind = 'user' AND item_id = ?1 ORDER BY tag");
        st.bind(1, item);
        std::vector<std::string> out;
        while (st.executeStep()) out.emplace_back(st.getColumn(0).getString());
        return out;
    }
    gf::test::HttpReply post(const std::string& body) { return lib->post("/library/tag", body); }
    std::string id() const { return std::to_string(item); }

    LibraryServer lib;
    std::int64_t item = 0;
};

constexpr const char* kOk = R"({"ok":true})";
constexpr const char* kUnknownItem = R"({"code":"BAD_REQUEST","error":"missing or unknown item_id / source_id"})";
constexpr const char* kMissingTag = R"({"code":"BAD_REQUEST","error":"missing tag"})";

TEST_F(LibraryUserTag, AddsTrimmedLowerCaseOnceAndRemovesOnlyTheUserTag) {
    // The tag decodes to " Sky Blue " and is stored as "sky blue".
    auto added = post("item_id=" + id() + "&tag=+Sky%20Blue+");
    EXPECT_EQ(added.status, 200u);
    EXPECT_EQ(added.body, kOk);
    EXPECT_EQ(post("item_id=" + id() + "&tag=sky+blue").body, kOk);
    EXPECT_EQ(user_tags(), (std::vector<std::string>{"sky blue"}));

    // Removal trims and lower-cases in the same way, so "Sky Blue" finds the stored "sky blue".
    EXPECT_EQ(post("item_id=" + id() + "&tag=Sky+Blue&remove=true").body, kOk);
    EXPECT_TRUE(user_tags().empty());
    // The source tag of the same text stays.
    EXPECT_EQ(lib.scalar("SELECT COUNT(*) FROM tags WHERE kind = 'source' AND tag = 'sky blue'"), "1");
    EXPECT_EQ(post("item_id=" + id() + "&tag=never-there&remove=1").body, kOk);
}

TEST_F(LibraryUserTag, OnlyTheFormTruthsRemove) {
    struct Case {
        const char* remove;
        bool removes;
    };
    // Just "true", "on" and "1" remove, and they are case-sensitive. With any other value here the
    // call still answers ok and the tag stays.
    for (const auto& c : std::vector<Case>{{"true", true}, {"on", true}, {"1", true}, {"yes", false},
                                           {"TRUE", false}, {"0", false}, {"", false}}) {
        // Added again in each round, because the removing cases leave the item without it.
        ASSERT_EQ(post("item_id=" + id() + "&tag=fav").body, kOk);
        EXPECT_EQ(post("item_id=" + id() + "&tag=fav&remove=" + c.remove).body, kOk) << c.remove;
        EXPECT_EQ(user_tags().empty(), c.removes) << c.remove;
    }
}

TEST_F(LibraryUserTag, TheItemByIdOrBySourceId) {
    struct Case {
        std::string body;
        const char* reply;
        bool tagged;
    };
    // %2B decodes to a plus sign, which the number may start with; a bare + decodes to a space,
    // and after the digits that makes the id unreadable. A readable item_id wins over source_id,
    // which is consulted when item_id is absent or unreadable. The item is settled before the tag,
    // so "source_id=nothing" without a tag reports the item. One byte that is not UTF-8 loses the
    // valid item_id too.
    const std::vector<Case> cases = {
        {"item_id=%2B" + id() + "&tag=a", kOk, true},
        {"item_id=" + id() + "+&tag=a", kUnknownItem, false},
        {"item_id=abc&tag=a", kUnknownItem, false},
        {"item_id=&tag=a", kUnknownItem, false},
        {"item_id=abc&source_id=kemono%3A7&tag=a", kOk, true},
        {"source_id=kemono:7&tag=a", kOk, true},
        {"item_id=" + id() + "&source_id=nothing&tag=a", kOk, true},
        {"source_id=kemono:8&tag=a", kUnknownItem, false},
        {"source_id=&tag=a", kUnknownItem, false},
        {"", kUnknownItem, false},
        {"tag=a", kUnknownItem, false},
        {"item_id=" + id() + "&tag=a\xff", kUnknownItem, false},
        {"source_id=nothing", kUnknownItem, false},
        {"item_id=" + id(), kMissingTag, false},
        {"item_id=" + id() + "&tag=", kMissingTag, false},
        {"item_id=" + id() + "&tag=+%09%E3%80%80", kMissingTag, false},
    };
    for (const auto& c : cases) {
        lib.exec("DELETE FROM tags WHERE kind = 'user'");
        auto reply = post(c.body);
        EXPECT_EQ(reply.body, c.reply) << c.body;
        // Converted to std::string so that == compares the text and not two pointers.
        EXPECT_EQ(reply.status, std::string(c.reply) == kOk ? 200u : 400u) << c.body;
        EXPECT_EQ(!user_tags().empty(), c.tagged) << c.body;
    }
}

TEST_F(LibraryUserTag, AnItemIdWithoutItemFailsInTheCatalog) {
    // A readable item_id is not refused up front like an unknown source_id, which gives 400. The
    // failure comes from the write itself and surfaces as 500.
    auto reply = post("item_id=999999&tag=a");
    EXPECT_EQ(reply.status, 500u);
    auto body = json::parse(reply.body);
    EXPECT_EQ(body.at("code"), "INTERNAL");
    EXPECT_TRUE(std::string(body.at("error").as_string()).starts_with("tag write failed: ")) << reply.body;
    // Removing a tag from the same absent item matches no row and therefore succeeds.
    EXPECT_EQ(post("item_id=999999&tag=a&remove=true").body, kOk);
}

}  // namespace
}  // namespace gf::library::test
