/*
 * Pins the tree or the error that parse_dork gives for a query, compared as the text from
 * parse_rendered. The tables run from precedence through stray operators, negation and word
 * handling to errors, nesting and very long input. The last two tests inspect the tree itself: the
 * shape of its nodes, and how it copies and compares.
 */
#include "render.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace gf::dork {
namespace {

using testing::parse_rendered;

struct ParseCase {
    std::string_view query;
    std::string_view expected;  // rendered tree, or "error: " and the message
};

// Uses EXPECT so that one failing row does not hide those after it.
void expect_parses(const std::vector<ParseCase>& cases) {
    for (const auto& c : cases) EXPECT_EQ(parse_rendered(c.query), c.expected) << "query: " << c.query;
}

std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

constexpr std::string_view empty = "error: empty query";
constexpr std::string_view ended = "error: expected a tag or '(' but the query ended";
constexpr std::string_view found_pipe = "error: expected a tag or '(' but found '|'";
constexpr std::string_view unclosed = "error: a '(' is never closed";
constexpr std::string_view unmatched = "error: a ')' has no matching '('";
constexpr std::string_view too_deep = "error: query is nested too deeply (more than 64 levels)";

// Adjacent words and "+" both form an And, which binds tighter than "|". A minus takes only the
// next operand, so "-a | b" negates a alone while "-(a | b) c" negates the group and leaves c.
TEST(ParseDork, Precedence) {
    expect_parses({
        {"a", "a"},
        {"a b c", "And(a, b, c)"},
        {"a + b", "And(a, b)"},
        {"a b | c", "Or(And(a, b), c)"},
        {"a | b c", "Or(a, And(b, c))"},
        {"a (b | c)", "And(a, Or(b, c))"},
        {"(a | b) (c | d)", "And(Or(a, b), Or(c, d))"},
        {"a | b | c", "Or(a, b, c)"},
        {"-a | b", "Or(Not(a), b)"},
        {"-(a | b) c", "And(Not(Or(a, b)), c)"},
        {"!a", "Not(a)"},
    });
}

// Parentheses only steer grouping, so "(a)" is just a. A group of several operands stays a node of
// its own: "(a b) c" is not flattened to And(a, b, c).
TEST(ParseDork, ParenthesesLeaveNoNode) {
    expect_parses({
        {"(a)", "a"},
        {"((a))", "a"},
        {"(a b) c", "And(And(a, b), c)"},
        {"(a | b) | c", "Or(Or(a, b), c)"},
    });
}

// No operator here leaves a gap in the tree. In "a + | b" the plus finds no further operand and
// the pipe still separates the alternatives.
TEST(ParseDork, StrayOperatorsAreIgnored) {
    expect_parses({
        {"a |", "a"},
        {"| a", "a"},
        {"a +", "a"},
        {"+ a", "a"},
        {"(a |)", "a"},
        {"a || b", "Or(a, b)"},
        {"a | | b", "Or(a, b)"},
        {"a + + b", "And(a, b)"},
        {"a + | b", "Or(a, b)"},
        {"b++", "b"},
    });
}

// The lexer settles whether a minus negates, so "a-b" arrives as one word. Double negations are
// kept as nested nodes and not cancelled out.
TEST(ParseDork, Negation) {
    expect_parses({
        {"a -b", "And(a, Not(b))"},
        {"a - b", "And(a, Not(b))"},
        {"a!b", "And(a, Not(b))"},
        {"a-(b)", "And(a, Not(b))"},
        {"a--b", "And(a, Not(Not(b)))"},
        {"!-a", "Not(Not(a))"},
        {"a-b", "a-b"},
    });
}

// Two leading "tag:" prefixes disappear between query and tree, though normalize_word removes one
// per call: "tag:tag:x" ends as x, and one of three remains. The qualifier test sees the stripped
// word, which makes "tag:sort:new" a qualifier.
TEST(ParseDork, WordsTermsAndQualifiers) {
    expect_parses({
        {"Cats", "cats"},
        {"TAG:Cats", "cats"},
        {"tag:", "tag:"},
        {"tag:tag:x", "x"},
        {"TAG:TAG:TAG:x", "tag:x"},
        {"Sort:Popular", "Q(sort:popular)"},
        {"text:", "Q(text:)"},
        {"since:2024-01-01", "Q(since:2024-01-01)"},
        {"tag:sort:new", "Q(sort:new)"},
        {"source:pixiv", "source:pixiv"},
        {"creator:fanbox/12345", "creator:fanbox/12345"},
        {"#cat", "cat"},
        {"don't", "And(don, t)"},
        {"a,b", "And(a, b)"},
    });
}

// Input with nothing but separators, "+" and "|" is empty, whereas a lone "-" or "(" has begun an
// operand and reports the end. A ")" met where an operand is due counts as unmatched even inside
// an open group, as in "()".
TEST(ParseDork, Errors) {
    expect_parses({
        {"", empty},
        {"   ", empty},
        {"+", empty},
        {"|", empty},
        {"+ | +", empty},
        {",,,", empty},
        {"\xff\xfe", empty},
        {"-", ended},
        {"!", ended},
        {"(", ended},
        {"a-", ended},
        {"a | +", ended},
        {"a -", ended},
        {"(a", unclosed},
        {"a (b c", unclosed},
        {"((a)", unclosed},
        {")", unmatched},
        {"a)", unmatched},
        {"()", unmatched},
        {"a | )", unmatched},
        {"(a))", unmatched},
        {"a ) b", unmatched},
        {"-|a", found_pipe},
        {"!|a", found_pipe},
        {"+ | a", found_pipe},
        {"a | + | b", found_pipe},
        {"a (+ | b)", found_pipe},
    });
}

// Parsing stops at the first token that cannot continue, so ") (" reports the stray ")" and not
// the unclosed "(".
TEST(ParseDork, FirstErrorWins) {
    expect_parses({
        {"(a | -) )", unmatched},  // "-)" fails before the extra ")" is reached
        {"(a | -", ended},
        {") (", unmatched},
        {"-|a (", found_pipe},
    });
}

// The word itself takes one level, so 63 parentheses or signs around it reach the limit of 64 and
// one more exceeds it.
TEST(ParseDork, NestingLimit) {
    const std::string deepest = repeated("(", 63) + "a" + repeated(")", 63);
    const std::string minus_deepest = repeated("-", 63) + "a";
    const std::string bang_deepest = repeated("!", 63) + "a";
    // 31 pairs make 62 levels and the last minus the 63rd, showing that signs and parentheses draw
    // on one shared limit.
    const std::string mixed_deepest = repeated("-(", 31) + "-a" + repeated(")", 31);
    for (const auto& query : {deepest, minus_deepest, bang_deepest, mixed_deepest}) {
        EXPECT_FALSE(parse_rendered(query).starts_with("error:")) << query;
    }
    // Depth is counted per operand, not over the whole query.
    const std::string wide = repeated(deepest + " ", 50);
    // Added together, the 50 groups would be 3150 levels deep.
    EXPECT_FALSE(parse_rendered(wide).starts_with("error:"));

    // The cases hold views of temporary strings, which live until this call returns. Storing the
    // table in a variable first would leave the views dangling.
    expect_parses({
        {repeated("(", 64) + "a" + repeated(")", 64), too_deep},
        {repeated("-", 64) + "a", too_deep},
        {repeated("(", 64), too_deep},            // the limit is checked before the end is seen
        {repeated("-(", 32) + "a" + repeated(")", 32), too_deep},
        {"b " + repeated("(", 70) + "a", too_deep},
    });
}

// The depth limit has to end the descent early, however long the input. The last row has 200,000
// alternatives on one level, which must not count as depth; only its final "(" fails.
TEST(ParseDork, VeryDeepInputEndsInAnErrorNotAStackOverflow) {
    expect_parses({
        {repeated("(", 300'000), too_deep},
        {repeated("-", 300'000) + "a", too_deep},
        {repeated(")", 300'000), unmatched},
        {repeated("a | ", 200'000) + "(", ended},
    });
}

// A lone operand is passed up without a wrapper, so code that walks the tree can expect real
// conjunctions and alternatives. The queries use single groups and stray operators, where a node
// with one child could slip in.
TEST(ParseDork, AndOrAlwaysHaveTwoOrMoreChildren) {
    // A std::function, because the lambda calls itself and an auto variable cannot be used in its
    // own initializer.
    std::function<bool(const DorkExpr&)> well_formed = [&](const DorkExpr& e) -> bool {
        if (const auto* n = std::get_if<Not>(&e.node)) return well_formed(n->child());
        const std::vector<DorkExpr>* children = nullptr;
        if (const auto* a = std::get_if<And>(&e.node)) children = &a->children;
        if (const auto* o = std::get_if<Or>(&e.node)) children = &o->children;
        // Still null for a Term or Qualifier, which are leaves.
        if (children == nullptr) return true;
        if (children->size() < 2) return false;
        for (const auto& c : *children) {
            if (!well_formed(c)) return false;
        }
        return true;
    };
    for (std::string_view query : {"(a)", "a |", "+ a +", "((a) | (b)) -(c)", "(a (b) | (c |) d)", "|a|"}) {
        const auto parsed = parse_dork(query);
        ASSERT_TRUE(parsed) << query;
        EXPECT_TRUE(well_formed(*parsed)) << query;
    }
}

// The query nests an Or and a Not below another Not, so copying and comparing must reach through
// every kind of inner node.
TEST(ParseDork, TreesCopyDeeplyAndCompareByValue) {
    const auto parsed = parse_dork("a -(b | -c) d");
    ASSERT_TRUE(parsed);
    DorkExpr copy = *parsed;
    EXPECT_EQ(copy, *parsed);
    // The copy is not read again after this move.
    const DorkExpr moved = std::move(copy);
    EXPECT_EQ(testing::render(moved), "And(a, Not(Or(b, Not(c))), d)");
    EXPECT_NE(*parse_dork("a -b"), *parse_dork("a b"));
    // These differ in node type as well as in text, since "text:a" is a qualifier.
    EXPECT_NE(*parse_dork("a"), *parse_dork("text:a"));
}

}  // namespace
}  // namespace gf::dork
