/*
 * Pins how tokenize cuts a query into words and operators, written in the compact form of render.
 * The tables cover what separates words, what may belong to one, when a minus is part of a word,
 * and how broken UTF-8 and letter case are handled.
 */
#include "render.hpp"

#include <gtest/gtest.h>

namespace gf::dork {
namespace {

using testing::render;

struct LexCase {
    std::string_view query;
    std::string_view tokens;
};

// The query is added to each failure because the rendered tokens alone do not tell which row
// broke.
void expect_tokens(const std::vector<LexCase>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(render(tokenize(c.query)), c.tokens) << "query: " << c.query;
    }
}

TEST(Lexer, OperatorsAndSeparators) {
    expect_tokens({
        {"", ""},
        {" \t\r\n ", ""},
        {"a b", "[a] [b]"},
        {"a+b|c", "[a] + [b] | [c]"},
        {"!(a)", "! ( [a] )"},
        {"(a|b)-c", "( [a] | [b] ) - [c]"},
        {"a!b", "[a] ! [b]"},
        {"b++", "[b] + +"},
        {"a||b", "[a] | | [b]"},
    });
}

// A dropped character still ends the current word, so "a,b" never becomes "ab". The literals are
// split after \x01 and \x7f because b and c are hex digits and would extend the escape.
TEST(Lexer, OtherCharactersAreDroppedButSeparateWords) {
    expect_tokens({
        {",,,", ""},
        {"a,b", "[a] [b]"},
        {"#cat", "[cat]"},
        {"don't", "[don] [t]"},
        {"\"quoted\" *star* a&b=c?d~e", "[quoted] [star] [a] [b] [c] [d] [e]"},
        {"a\vb\fc", "[a] [b] [c]"},
        {"a\u00A0b", "[a] [b]"},          // no-break space
        {"a\u3000b", "[a] [b]"},          // ideographic space
        {"cat\U0001F431dog", "[cat] [dog]"},  // emoji: neither letter nor number
        {"a\x01" "b\x7f" "c", "[a] [b] [c]"},
    });
}

// In "file_name.v2/part:3" the punctuation stays inside the word, since is_word_char admits those
// four marks.
TEST(Lexer, WordCharactersByUnicodeProperty) {
    expect_tokens({
        {"file_name.v2/part:3", "[file_name.v2/part:3]"},
        {"猫耳", "[猫耳]"},
        {"Ⅻ", "[ⅻ]"},                    // Nl, lower-cased too
        {"½", "[½]"},                     // No
        {"٣٤", "[٣٤]"},                   // Nd beyond ASCII
        {"ко́шка", "[ко] [шка]"},          // a combining acute is not alphabetic
        {"ﾈｺ", "[ﾈｺ]"},                   // half-width katakana
    });
}

// A minus joins only when a word has begun and a word character comes next. In "a--b" the first
// minus is followed by another minus, so both become operators.
TEST(Lexer, MinusInsideAWordNeedsAWordCharacterAfterIt) {
    expect_tokens({
        {"a-b", "[a-b]"},
        {"since:2024-01-01", "[since:2024-01-01]"},
        {"a-b-c", "[a-b-c]"},
        {"a-", "[a] -"},
        {"a--b", "[a] - - [b]"},
        {"a -b", "[a] - [b]"},
        {"a - b", "[a] - [b]"},
        {"a-(b)", "[a] - ( [b] )"},
        {"-a", "- [a]"},
        {"a-é", "[a-é]"},
        {"a-,b", "[a] - [b]"},
        {"a-\xff", "[a] -"},
    });
}

// In the row truncated before a word, the broken sequence must not swallow the a that follows it,
// or the word would vanish.
TEST(Lexer, IllFormedUtf8OnlySeparates) {
    expect_tokens({
        {"a\xff" "b", "[a] [b]"},
        {"a\xC0\xAF" "b", "[a] [b]"},      // overlong "/" must not become one
        {"a\xED\xA0\x80" "b", "[a] [b]"},  // encoded surrogate
        {"a\xE3\x81", "[a]"},              // truncated at the end
        {"\xE3\x81" "a", "[a]"},           // truncated before a word
        {"\x80\x80\x80", ""},
        {"a\xF4\x90\x80\x80" "b", "[a] [b]"},  // beyond U+10FFFF
    });
}

// A bare "tag:" keeps its prefix, since removing it would leave an empty word.
TEST(Lexer, WordsAreNormalized) {
    expect_tokens({
        {"Cats", "[cats]"},
        {"TAG:Cats", "[cats]"},
        {"tag:", "[tag:]"},
        {"Sort:Popular", "[sort:popular]"},
        {"ΟΔΟΣ", "[οδος]"},
    });
}

// The temporary tokens live until the end of each comparison, so the views from text() are still
// valid there.
TEST(Lexer, TokenTexts) {
    EXPECT_EQ((DorkToken{DorkTokenKind::Word, "cat"}.text()), "cat");
    const std::vector<std::pair<DorkTokenKind, std::string_view>> operators = {
        {DorkTokenKind::Plus, "+"},   {DorkTokenKind::Pipe, "|"},   {DorkTokenKind::Minus, "-"},
        {DorkTokenKind::Bang, "!"},   {DorkTokenKind::LParen, "("}, {DorkTokenKind::RParen, ")"},
    };
    for (const auto& [kind, text] : operators) EXPECT_EQ((DorkToken{kind, {}}.text()), text);
}

}  // namespace
}  // namespace gf::dork
