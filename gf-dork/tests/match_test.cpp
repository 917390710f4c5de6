/*
 * Checks matches_tags, which evaluates a parsed query against a set of tags. The tables pin the
 * truth rules for each node, including qualifiers, and the remaining tests pin which set types are
 * accepted and which words are looked up at all.
 */
#include "render.hpp"

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

namespace gf::dork {
namespace {

struct MatchCase {
    std::string_view query;
    std::set<std::string> tags;
    bool matches;
};

// Only the query side is normalized: Cat finds the tag cat, but a does not find A. A negation
// inverts its whole operand, so "-(a b)" matches {a}, where b is absent, and "-a" matches an empty
// set.
TEST(MatchesTags, ByNode) {
    const std::vector<MatchCase> cases = {
        {"a", {"a"}, true},
        {"a", {"b"}, false},
        {"a", {}, false},
        {"a", {"A"}, false},  // exact text, no case folding
        {"Cat", {"cat"}, true},
        {"a b", {"a", "b", "c"}, true},
        {"a b", {"a"}, false},
        {"a | b", {"b"}, true},
        {"a | b", {"c"}, false},
        {"a -b", {"a"}, true},
        {"a -b", {"a", "b"}, false},
        {"a -b", {}, false},
        {"-a", {}, true},
        {"-a", {"a"}, false},
        {"--a", {"a"}, true},
        {"---a", {"a"}, false},
        {"a | -b", {}, true},
        {"-(a | b)", {"b"}, false},
        {"-(a b)", {"a"}, true},
        {"(a|b) (c|d)", {"b", "c"}, true},
        {"(a|b) (c|d)", {"b"}, false},
    };
    for (const auto& c : cases) {
        const auto tree = parse_dork(c.query);
        ASSERT_TRUE(tree) << c.query;
        EXPECT_EQ(matches_tags(*tree, c.tags), c.matches) << c.query << " with " << c.tags.size() << " tags";
    }
}

// A qualifier holds without consulting the tags, so its negation fails even for an empty set and
// takes "a -sort:popular" down with it. A tag spelled like the qualifier changes nothing.
TEST(MatchesTags, QualifiersAlwaysHold) {
    const std::vector<MatchCase> cases = {
        {"sort:popular", {}, true},
        {"sort:popular", {"x"}, true},
        {"-sort:popular", {}, false},
        {"-sort:popular", {"sort:popular"}, false},
        {"a -sort:popular", {"a"}, false},
        {"a since:2024-01-01", {"a"}, true},
        {"source:pixiv a", {"a"}, false},  // not a qualifier: a plain tag word
    };
    for (const auto& c : cases) {
        const auto tree = parse_dork(c.query);
        ASSERT_TRUE(tree) << c.query;
        EXPECT_EQ(matches_tags(*tree, c.tags), c.matches) << c.query;
    }
}

TEST(MatchesTags, AcceptsTheUsualSetTypes) {
    const auto tree = parse_dork("(statue | figure) -photo");
    ASSERT_TRUE(tree);
    const std::unordered_set<std::string> hashed = {"statue", "genshin"};
    // With std::less<> the set also offers a templated contains, and the same call has to compile
    // against it.
    const std::set<std::string, std::less<>> transparent = {"figure", "photo"};
    EXPECT_TRUE(matches_tags(*tree, hashed));
    EXPECT_FALSE(matches_tags(*tree, transparent));
}

// Children are asked from left to right, and the first one that settles the result ends the
// evaluation. For "a b c" with only b present, the missing a decides and b is never looked up.
TEST(MatchesTags, StopsAtTheDecidingChild) {
    // Offers nothing but contains(), which is all matches_tags may require of a set.
    struct CountingSet {
        std::set<std::string> tags;
        // Mutable because contains() is const and the set under test is a const object.
        mutable std::vector<std::string> asked;
        bool contains(const std::string& word) const {
            // Logged before the lookup, so misses are recorded as well as hits.
            asked.push_back(word);
            return tags.contains(word);
        }
    };
    const std::vector<std::tuple<std::string_view, std::set<std::string>, std::vector<std::string>>> cases = {
        {"a b c", {"b"}, {"a"}},
        {"a b c", {"a"}, {"a", "b"}},
        {"a | b | c", {"a"}, {"a"}},
        {"a | b | c", {"b"}, {"a", "b"}},
        {"-a b", {"a"}, {"a"}},
        {"sort:new a", {}, {"a"}},
    };
    for (const auto& [query, tags, asked] : cases) {
        const auto tree = parse_dork(query);
        ASSERT_TRUE(tree) << query;
        const CountingSet set{tags, {}};
        // The result is ignored on purpose; only the recorded lookups matter here.
        matches_tags(*tree, set);
        EXPECT_EQ(set.asked, asked) << query;
    }
}

}  // namespace
}  // namespace gf::dork
