/*
 * Covers the bounds that keep a query's expansion manageable: the branch count, its saturation,
 * the limits on branches and on total words, and the error texts. Counting is tested on parsed and
 * on hand-built trees, then through parse_dork with generated queries just inside and just beyond
 * a limit.
 */
#include "queries.hpp"
#include "render.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace gf::dork {
namespace {

using testing::numbered;
using testing::or_groups;
using testing::parse_rendered;

// ASSERT macros need a void function, so a failed parse is recorded and a one-word tree returned
// instead of dereferencing an error. The message is evaluated only on failure, when error() may be
// called.
DorkExpr parsed(std::string_view query) {
    auto tree = parse_dork(query);
    EXPECT_TRUE(tree) << query << ": " << tree.error().message();
    return tree ? *tree : DorkExpr{Term{"?"}};
}

// An Or adds the counts of its children and an And multiplies them: "(a|b) | (c (d|e))" is 2 + 1 x
// 2 = 4. A word, qualifier or negation counts as one.
TEST(BranchCount, ByNode) {
    const std::vector<std::pair<std::string_view, std::uint64_t>> cases = {
        {"a", 1},
        {"sort:new", 1},
        {"-(a|b)", 1},  // a negation is never expanded
        {"(a|b) -(c|d)", 2},
        {"a | b | c", 3},
        {"(a|b) (c|d|e)", 6},
        {"(a|b) | (c (d|e))", 4},
        {"((a|b) (c|d)) | e", 5},
        {"a | -b", 2},
    };
    for (const auto& [query, count] : cases) EXPECT_EQ(branch_count(parsed(query)), count) << query;
}

TEST(BranchCount, EmptyNodesBuiltByHand) {
    // The parser never builds these; the counting rules still hold for them.
    EXPECT_EQ(branch_count(DorkExpr{Or{}}), 0u);
    // An empty product is one, matching the single empty branch that expand_branches returns for
    // this tree.
    EXPECT_EQ(branch_count(DorkExpr{And{}}), 1u);
    std::vector<DorkExpr> children;
    children.push_back(DorkExpr{Term{"a"}});
    children.push_back(DorkExpr{Or{}});
    children.push_back(DorkExpr{Term{"b"}});
    EXPECT_EQ(branch_count(DorkExpr{And{std::move(children)}}), 1u);  // the empty Or is skipped
}

// Each two-way group doubles the product, so 63 groups reach 2^63 and the 64th must stop at the
// maximum. A count wrapped to 0 would fall below the branch limit.
TEST(BranchCount, SaturatesInsteadOfWrapping) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // 2^64 would wrap to 0 without saturation; 2^63 alone still fits.
    std::vector<DorkExpr> groups;
    for (int i = 0; i < 64; ++i) {
        std::vector<DorkExpr> alternatives;
        alternatives.push_back(DorkExpr{Term{"x"}});
        alternatives.push_back(DorkExpr{Term{"y"}});
        groups.push_back(DorkExpr{Or{std::move(alternatives)}});
    }
    std::vector<DorkExpr> first63(groups.begin(), groups.begin() + 63);
    EXPECT_EQ(branch_count(DorkExpr{And{std::move(first63)}}), std::uint64_t{1} << 63);
    const DorkExpr all64{And{groups}};
    EXPECT_EQ(branch_count(all64), max);
    // Saturated counts stay saturated through a sum, too.
    std::vector<DorkExpr> sum;
    // With plain addition, the maximum plus one for z would wrap to 0 here as well.
    sum.push_back(all64);
    sum.push_back(DorkExpr{Term{"z"}});
    EXPECT_EQ(branch_count(DorkExpr{Or{std::move(sum)}}), max);
}

// Ten groups give 2^10 = 1024 branches, exactly the limit, and are accepted; eleven give 2048.
// From 64 groups on, the message shows the saturated count, so 64 and 5000 groups read the same.
TEST(ParseDork, BranchLimit) {
    EXPECT_EQ(branch_count(parsed(or_groups(10))), 1024u);
    EXPECT_EQ(parse_rendered(or_groups(11)),
              "error: query expands to 2048 search branches (limit 1024) - simplify the OR groups");
    EXPECT_EQ(parse_rendered(or_groups(64)),
              "error: query expands to 18446744073709551615 search branches (limit 1024) - simplify the OR groups");
    EXPECT_EQ(parse_rendered(or_groups(5000)),
              "error: query expands to 18446744073709551615 search branches (limit 1024) - simplify the OR groups");

    const auto refused = parse_dork(or_groups(11));
    // Must stop the test if the query parsed, because error() below needs a failed result.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, DorkErrorKind::TooManyBranches);
    EXPECT_EQ(refused.error().count, 2048u);

    // Negated OR groups push nothing, so they do not count.
    EXPECT_TRUE(parse_dork(numbered("-(b|a", 64, ") ")));
}

// The branch count sits exactly at its limit here, so only the word limit can refuse the query.
TEST(ParseDork, WordLimitKeepsExpansionsBounded) {
    // 1024 branches, each holding the same 1100 extra words: over a million.
    const std::string wide = or_groups(10) + numbered("w", 1100, " ");
    const auto refused = parse_dork(wide);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, DorkErrorKind::TooLarge);
    EXPECT_EQ(refused.error().message(),
              "query is too long: its search branches would hold " + std::to_string(refused.error().count) +
                  " words (limit 1048576) - shorten the query");
    // Each branch holds one word from each of the ten groups plus the 1100 shared ones: 1024 x
    // 1110 = 1136640, above 1048576.
    EXPECT_EQ(refused.error().count, 1024u * 1110u);

    // The same words with a few OR groups are fine.
    const std::string narrow = or_groups(3) + numbered("w", 1100, " ");
    // Three groups make 8 branches of 1103 words, 8824 in all.
    EXPECT_TRUE(parse_dork(narrow));
}

// All the words are distinct, so none is dropped as a repeat. A repeat check that scanned the
// whole branch for each word would need about 20 billion comparisons here.
TEST(ParseDork, LongQueriesParseInOnePass) {
    const std::string many = numbered("w", 200'000, " ");
    const auto tree = parse_dork(many);
    ASSERT_TRUE(tree);
    // Adjacent words share one flat And, so a long query adds children and not depth.
    EXPECT_EQ(std::get<And>(tree->node).children.size(), 200'000u);
    const auto branches = expand_branches(*tree);
    ASSERT_EQ(branches.size(), 1u);
    EXPECT_EQ(branches[0].size(), 200'000u);

    // The builder leaves a pipe after the last word too, which the parser ignores.
    EXPECT_EQ(expand_branches(parsed(numbered("a", 1000, " | "))).size(), 1000u);
}

// Only the field a message uses is filled in: the token text for Unexpected, the count for
// TooManyBranches.
TEST(DorkError, Texts) {
    const std::vector<std::pair<DorkError, std::string_view>> cases = {
        {{DorkErrorKind::UnexpectedEnd, {}, 0}, "expected a tag or '(' but the query ended"},
        {{DorkErrorKind::Unexpected, "|", 0}, "expected a tag or '(' but found '|'"},
        {{DorkErrorKind::UnclosedParen, {}, 0}, "a '(' is never closed"},
        {{DorkErrorKind::UnmatchedParen, {}, 0}, "a ')' has no matching '('"},
        {{DorkErrorKind::TooDeep, {}, 0}, "query is nested too deeply (more than 64 levels)"},
        {{DorkErrorKind::TooManyBranches, {}, 2048},
         "query expands to 2048 search branches (limit 1024) - simplify the OR groups"},
        {{DorkErrorKind::Empty, {}, 0}, "empty query"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

}  // namespace
}  // namespace gf::dork
