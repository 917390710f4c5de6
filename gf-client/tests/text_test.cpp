/*
 * Checks the text helpers with fixed inputs and exact outputs: cutting, word splitting, URL
 * encoding and the two string forms of a search. Non-ASCII input is written as UTF-8 byte escapes,
 * so the expected bytes do not depend on the source encoding. The two search strings differ in
 * purpose: one is a readable description that may omit a field, the other a key that has to differ
 * when the searches do.
 */
#include "gf/client/records.hpp"
#include "gf/client/text.hpp"

#include <gtest/gtest.h>

using namespace gf::client;

TEST(TruncateChars, CountsCodePointsNeverBytes) {
    // Each character takes two bytes, so a limit of 2 keeps four of the eight bytes; counting
    // bytes would keep just one character.
    EXPECT_EQ(truncate_chars("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
    EXPECT_EQ(truncate_chars("abc", 10), "abc");
    EXPECT_EQ(truncate_chars("abc", 0), "");
}

// The query and fragment are cut first, then the last dot of the final path segment counts, so the
// dot in /dir.png/noext is ignored. "jpeg" passes, while the six letters of "abcdef" are too long.
TEST(ExtensionFromUrl, Table) {
    struct Case {
        const char* url;
        std::optional<std::string> ext;
    } cases[] = {
        {"https://x/a/photo.JPG?size=2", "jpg"},
        {"archive.tar.gz", "gz"},
        {"/x/image.jpeg#frag", "jpeg"},
        {"/x/name.", std::nullopt},
        {"/x/name.abcdef", std::nullopt},
        {"/x/noext", std::nullopt},
        {"/dir.png/noext", std::nullopt},
        {"/x/a.p-g", std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(extension_from_url(c.url), c.ext) << c.url;
}

TEST(TextWords, LengthsAndCjkRuns) {
    // The single "a" and the run of 33 x's fall outside the accepted lengths, while the underscore
    // and digit stay inside their word.
    auto w = text_words("a Hello, world_2 " + std::string(33, 'x'));
    EXPECT_EQ(w, (std::set<std::string>{"hello", "world_2"}));

    // Three kanji: the whole word, two 2-character runs and one 3-character run.
    auto k = text_words("\xE7\x8C\xAB\xE7\x8A\xAC\xE9\xB3\xA5");
    // The 3-character run equals the whole word, so the set holds three entries, not four.
    EXPECT_EQ(k, (std::set<std::string>{"\xE7\x8C\xAB\xE7\x8A\xAC\xE9\xB3\xA5", "\xE7\x8C\xAB\xE7\x8A\xAC",
                                        "\xE7\x8A\xAC\xE9\xB3\xA5"}));
    // Full lower-casing, final sigma included.
    EXPECT_TRUE(text_words("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3").contains("\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"));
}

// A dot is kept inside longer text, but an input that is exactly "." or ".." is encoded.
TEST(PercentEncode, Table) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"a b", "a%20b"}, {"a/b", "a%2Fb"}, {"\xC3\xA9", "%C3%A9"}, {".", "%2E"},
                 {"..", "%2E%2E"}, {"...", "..."},   {"A-z_9.~", "A-z_9.~"}};
    for (auto& c : cases) EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
}

// Differs from percent_encode on the tilde, which is encoded here and kept there.
TEST(FormEncode, BlanksBecomePlus) { EXPECT_EQ(form_encode("a b&c=*~"), "a+b%26c%3D*%7E"); }

TEST(DescribeQuery, Table) {
    SearchQuery tag_only;
    tag_only.tag = "cat";
    EXPECT_EQ(describe_query(tag_only), "source:default tag:cat");
    EXPECT_EQ(describe_query(SearchQuery{}), "source:default (unfiltered)");

    SearchQuery all;
    all.source = "kemono";
    // An empty service is left out together with its colon, giving creator:42.
    all.creator = CreatorScope{"", "42"};
    all.tag = "cat";
    all.text = "big cat";
    all.match_mode = MatchMode::Exact;
    all.sort = SortOrder::Popular;
    all.minfav = 7;
    // Absent from the description below, although query_key does include it.
    all.since = "2020";
    EXPECT_EQ(describe_query(all), "source:kemono creator:42 tag:cat text:big cat match:exact sort:popular minfav:7");
    all.creator->service = "fanbox";
    EXPECT_NE(describe_query(all).find("creator:fanbox:42"), std::string::npos);
}

TEST(QueryKey, FieldsThatSeparateBranches) {
    SearchQuery a;
    a.creator = CreatorScope{"", "42"};
    a.tag = "cat";
    // Unset fields keep their place between the bars, so a value cannot slide into its neighbour's
    // position.
    EXPECT_EQ(query_key(a), "|:42|cat||Default|Newest|None|None|");

    auto b = a;
    b.since = "say \"hi\"";
    // Quotes inside the value are escaped with a backslash, which keeps them apart from the quotes
    // that enclose it.
    EXPECT_EQ(query_key(b), "|:42|cat||Default|Newest|Some(\"say \\\"hi\\\"\")|None|");
    EXPECT_NE(query_key(a), query_key(b));

    // Different minimum favourites are different searches.
    auto c = a, d = a;
    c.minfav = 10;
    d.minfav = 20;
    EXPECT_NE(query_key(c), query_key(d));
    EXPECT_NE(query_key(a), query_key(c));
}
