/*
 * Feeds literal JSON and recorded fixtures to the post readers, checking which shapes they accept,
 * which they refuse and what the refusal says. The readers hand back either posts or an error
 * string, so failing cases look for a fragment of that string. The last two tests fill a Post by
 * hand and check the tag set and cleaned text derived from it, with no JSON involved.
 */
#include "source/kemono/json_reader.hpp"
#include "source/kemono/post_tags.hpp"
#include "source/kemono/records.hpp"

#include "support/fake_upstream.hpp"

#include <gtest/gtest.h>

using namespace gf::client::kemono;

namespace {
// Wraps one post object in brackets so that it goes through the array reader; front() of the
// result is that post.
std::expected<std::vector<Post>, std::string> one(const std::string& post) { return read_post_array("[" + post + "]"); }
}  // namespace

TEST(KemonoRecords, RecordedCreatorPostsRead) {
    auto posts = read_post_array(gf::test::upstream_fixture("kemono/creator_posts_doc_example.json"));
    ASSERT_TRUE(posts) << posts.error();
    ASSERT_EQ(posts->size(), 2u);
    EXPECT_EQ((*posts)[0].id, "1836570");
    EXPECT_EQ((*posts)[0].service, "fanbox");
    ASSERT_TRUE((*posts)[0].file);
    EXPECT_EQ((*posts)[0].file->path, "/5c/98/5c984d1f62f0990a0891d8fa359aecdff6ac1e26ac165ba7bb7f31cc99e7a674.jpg");
    EXPECT_EQ((*posts)[1].attachments.size(), 2u);
    // The older bare-array shape is not the wrapped list reply.
    EXPECT_FALSE(read_posts_list(gf::test::upstream_fixture("kemono/posts_list_legacy_doc_example_bare_array.json")));
}

TEST(KemonoRecords, MinimalPostAndLenientParts) {
    auto p = one(R"({"id":"1","file":null,"title":null,"poll":{"x":[1,2]},"tags":"a,b"})");
    ASSERT_TRUE(p) << p.error();
    auto& post = p->front();
    EXPECT_EQ(post.user, "");
    EXPECT_EQ(post.service, "");
    EXPECT_FALSE(post.title);
    EXPECT_FALSE(post.file);
    EXPECT_TRUE(post.attachments.empty());
    EXPECT_TRUE(post.tags.empty());

    // A post may also be a JSON array whose values fill the fields by position, so the third value
    // lands in service.
    auto arr = read_post_array(R"([["7","u","s"]])");
    ASSERT_TRUE(arr) << arr.error();
    EXPECT_EQ(arr->front().service, "s");

    // A missing `posts` key reads as an empty list, whereas a null one is refused in
    // UnreadableReplies.
    auto list = read_posts_list(R"({"other":1})");
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
    EXPECT_TRUE(read_post_array("  [] \n")->empty());
}

TEST(KemonoRecords, UnreadableReplies) {
    struct Case {
        std::string body;
        std::string message;  // part of the reader's message
    } cases[] = {
        {R"([{"id":123}])", "invalid type: integer `123`, expected a string"},
        {R"([{"user":"u"}])", "missing field `id`"},
        {R"([{"id":"1","title":"a","title":"b"}])", "duplicate field `title`"},
        {R"([{"id":"1","attachments":null}])", "invalid type: null"},
        {R"([{"id":"1","shared_file":"yes"}])", "expected a boolean"},
        {R"([{"id":"1","user":null}])", "invalid type: null"},
        {R"([{"id":"1","file":"x.png"}])", "expected struct FileAttachment"},
        {R"([{"id":"1","file":{"size":-1}}])", "u64"},
        {R"([{"id":"1","file":{"size":1.5}}])", "floating point"},
        {R"([{"id":"1","file":{"size":"1024"}}])", "u64"},
        {R"([null])", "expected struct Post"},
        {R"([] x)", "trailing characters"},
        {R"({"posts":null})", "invalid type: null"},
        {R"([[]])", "invalid length 0"},
    };
    for (auto& c : cases) {
        // The first character picks the reader, so a list case must start with the brace itself,
        // without leading whitespace.
        auto r = c.body.starts_with("{") ? read_posts_list(c.body) : read_post_array(c.body);
        ASSERT_FALSE(r) << c.body;
        EXPECT_NE(r.error().find(c.message), std::string::npos) << c.body << " -> " << r.error();
    }
    // Repeats of keys the record does not define are skipped.
    EXPECT_TRUE(one(R"({"id":"1","poll":1,"poll":2})"));
    EXPECT_EQ(one(R"({"id":"1","file":{"size":1024}})")->front().file->size, 1024u);
}

TEST(KemonoRecords, NestingLimit) {
    // Depth 3 gives [[[]]]. The accepted limit is 127 levels, and 128 is the first depth refused.
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(gf::client::json_reader::parse(nested(127)));
    EXPECT_FALSE(gf::client::json_reader::parse(nested(128)));
}

TEST(KemonoRecords, PostTagsReadLeniently) {
    // Strings are trimmed and lowercased, and objects may carry the tag under three different
    // keys. A null `name` does not fall through to `tag`, so x is absent from the result. The
    // number, the null, the empty string and the nested array are dropped without failing the
    // post.
    auto p = one(R"({"id":"1","tags":[" Cat ",{"name":"Dog"},{"tag":"bird"},{"tag_name":"Fish"},
                     {"name":null,"tag":"x"},5,null,"",["nested"]]})");
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->front().tags, (std::vector<std::string>{"cat", "dog", "bird", "fish"}));
    for (auto v : {"null", "\"s\"", "5", "{}"}) EXPECT_TRUE(one(std::string(R"({"id":"1","tags":)") + v + "}")->front().tags.empty());
}

TEST(KemonoPostTags, WordFilterAndOwnTags) {
    Post p;
    p.service = "fanbox";
    // Only stone, statue and abcdefgh12 survive from the title. The 2023 in the result comes from
    // p.tags, which skip the word filter but are still trimmed and lowercased.
    p.title = "The Stone 2023 statue https " + std::string(30, 'q') + " a1b2c3d4e5 abcdefgh12";
    p.tags = {"2023", " Petrified "};
    auto t = post_tag_set(p);
    EXPECT_EQ(t, (std::set<std::string>{"fanbox", "stone", "statue", "abcdefgh12", "2023", "petrified"}));
}

TEST(KemonoPostTags, MarkupRemovedBeforeEntities) {
    EXPECT_EQ(clean_content("<b>Stone</b> statue"), "Stone statue");
    // Tags are stripped before entities are decoded, so an escaped <b> stays as visible text.
    EXPECT_EQ(clean_content("&lt;b&gt;Stone&lt;/b&gt; statue"), "<b>Stone</b> statue");
    // A doubly escaped &amp;lt; ends up as <, because the ampersand is decoded before the &lt; it
    // uncovers.
    EXPECT_EQ(clean_content("&amp;lt;x&nbsp;&quot;"), "<x \"");
    Post p;
    p.content = "&lt;b&gt;Stone&lt;/b&gt; statue";
    auto t = post_tag_set(p);
    EXPECT_TRUE(t.contains("stone") && t.contains("statue"));
    EXPECT_FALSE(t.contains("b"));
}
