/*
 * Pins the branches that expand_branches makes from a parsed query. Each branch is the list of
 * words left after choosing one alternative from every Or group outside a negation. Comparing
 * rendered text makes the order of branches, and of words within them, part of the contract.
 */
#include "queries.hpp"
#include "render.hpp"

#include <gtest/gtest.h>

namespace gf::dork {
namespace {

using testing::render;

std::string expanded(std::string_view query) {
    const auto tree = parse_dork(query);
    if (!tree) return "error: " + tree.error().message();
    return render(expand_branches(*tree));
}

using Cases = std::vector<std::pair<std::string_view, std::string_view>>;

void expect_expansions(const Cases& cases) {
    for (const auto& [query, branches] : cases) EXPECT_EQ(expanded(query), branches) << query;
}

// The leftmost group varies slowest: in "(a|b) (c|d)", a is paired with c and then d before b has
// its turn. An Or simply lists the branches of its children one after another.
TEST(ExpandBranches, FixedOrder) {
    expect_expansions({
        {"a", "[a]"},
        {"a b c", "[a, b, c]"},
        {"a | b | c", "[a] [b] [c]"},
        {"(a|b) (c|d)", "[a, c] [a, d] [b, c] [b, d]"},
        {"(a|b) (c|d) (e|f)", "[a, c, e] [a, c, f] [a, d, e] [a, d, f] [b, c, e] [b, c, f] [b, d, e] [b, d, f]"},
        {"x (a|b) y", "[x, a, y] [x, b, y]"},
        {"(a|b) | (c|d)", "[a] [b] [c] [d]"},
        {"((a|b) c) | d", "[a, c] [b, c] [d]"},
        {"(a (b|c)) (d|e)", "[a, b, d] [a, b, e] [a, c, d] [a, c, e]"},
    });
}

// A negation yields one branch without words, not zero branches, so it leaves its neighbours in a
// conjunction intact. "(a | -b) (c | -d)" therefore has 2 x 2 = 4 branches, the last of them
// empty.
TEST(ExpandBranches, NegationsPushNothing) {
    expect_expansions({
        {"-a", "[]"},
        {"a -b", "[a]"},
        {"a | -b", "[a] []"},
        {"(a|b) -(c|d)", "[a] [b]"},
        {"-a -b", "[]"},
        {"-a | -b", "[] []"},
        {"(a | -b) (c | -d)", "[a, c] [a] [c] []"},
    });
}

// The first occurrence keeps its place: joining "b c" with "c a" drops the second c and gives [b,
// c, a]. Equal branches both stay, which keeps the number of branches equal to branch_count.
TEST(ExpandBranches, RepeatsRemovedInsideABranchNeverWholeBranches) {
    expect_expansions({
        {"a a", "[a]"},
        {"a (a|b)", "[a] [a, b]"},
        {"(a|b) a", "[a] [b, a]"},
        {"(a b|b c) (c a|d)", "[a, b, c] [a, b, d] [b, c, a] [b, c, d]"},
        {"a | a", "[a] [a]"},
        {"Cat tag:cat CAT", "[cat]"},
    });
}

TEST(ExpandBranches, QualifiersAndPrefixedWordsKeepTheirPrefix) {
    expect_expansions({
        {"a sort:popular", "[a, sort:popular]"},
        {"source:pixiv (a|b)", "[source:pixiv, a] [source:pixiv, b]"},
        {"creator:fanbox:12 since:2024-01-01 x", "[creator:fanbox:12, since:2024-01-01, x]"},
        {"(sort:new | sort:popular) text:", "[sort:new, text:] [sort:popular, text:]"},
    });
}

// The parser's branch limit relies on this count, so it must agree with the real expansion. The
// last query has five groups of four, 4^5 = 1024 branches, exactly the limit.
TEST(ExpandBranches, AsManyBranchesAsCounted) {
    for (std::string_view query : {"a", "-(a|b)", "(a|b) (c|d|e) | f -(g|h)", "((a|-b) (c|d)) | (e (f|g) (h|i))",
                                   "(a|a) (a|a)", "(a|b|c|d) (e|f|g|h) (i|j|k|l) (m|n|o|p) (q|r|s|t)"}) {
        const auto tree = parse_dork(query);
        ASSERT_TRUE(tree) << query;
        EXPECT_EQ(expand_branches(*tree).size(), branch_count(*tree)) << query;
    }
}

TEST(ExpandBranches, WidestAcceptedQuery) {
    const auto tree = parse_dork(testing::or_groups(10));
    ASSERT_TRUE(tree);
    const auto branches = expand_branches(*tree);
    ASSERT_EQ(branches.size(), 1024u);
    EXPECT_EQ(render({branches.front()}), "[x0, x1, x2, x3, x4, x5, x6, x7, x8, x9]");
    // The second branch differs from the first only in the last group, which varies fastest.
    EXPECT_EQ(render({branches[1]}), "[x0, x1, x2, x3, x4, x5, x6, x7, x8, y9]");
    EXPECT_EQ(render({branches.back()}), "[y0, y1, y2, y3, y4, y5, y6, y7, y8, y9]");
}

// An empty Or gives no branches by itself, yet inside an And it is skipped; multiplying by its
// zero would lose a and b.
TEST(ExpandBranches, HandBuiltEmptyNodes) {
    EXPECT_EQ(render(expand_branches(DorkExpr{Or{}})), "");
    EXPECT_EQ(render(expand_branches(DorkExpr{And{}})), "[]");
    std::vector<DorkExpr> children;
    children.push_back(DorkExpr{Term{"a"}});
    children.push_back(DorkExpr{Or{}});
    children.push_back(DorkExpr{Term{"b"}});
    EXPECT_EQ(render(expand_branches(DorkExpr{And{std::move(children)}})), "[a, b]");
}

}  // namespace
}  // namespace gf::dork
