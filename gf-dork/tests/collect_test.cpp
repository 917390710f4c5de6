/*
 * Checks that collect_tags descends through nested conjunctions but takes nothing from
 * alternatives or negations, so "a b (c|d) -e" yields only a and b.
 */
#include "render.hpp"

#include <gtest/gtest.h>

namespace gf::dork {
namespace {

// Joins the words in the order returned, so the table pins order and repeats too: "a a" stays "a
// a".
std::string collected(std::string_view query) {
    const auto tree = parse_dork(query);
    if (!tree) return "error: " + tree.error().message();
    std::string out;
    for (const auto& word : collect_tags(*tree)) out += (out.empty() ? "" : " ") + word;
    return out;
}

TEST(CollectTags, TopLevelConjunctionOnly) {
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"a", "a"},
        {"sort:new", "sort:new"},
        {"a b (c|d) -e", "a b"},
        {"(a b) c", "a b c"},
        {"x sort:new", "x sort:new"},
        {"source:pixiv Cat", "source:pixiv cat"},
        {"a | b", ""},
        {"-a", ""},
        {"-(a b)", ""},
        {"a a", "a a"},
        {"(a (b c)) | d", ""},
        {"(a (b c)) d", "a b c d"},
    };
    for (const auto& [query, words] : cases) EXPECT_EQ(collected(query), words) << query;
}

}  // namespace
}  // namespace gf::dork
