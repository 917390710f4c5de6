/*
 * Feeds small texts to the settings-file reader and compares the accepted entries, the rejected
 * lines with their reasons, and the size limits. parse_dotenv gives the entries alone, read_dotenv
 * gives entries and rejections together, and first_dotenv_rejection must agree with the first of
 * those rejections. The environment is passed in as a lookup function, so the tables do not depend
 * on the machine's own variables. A bad entry costs only itself and reading goes on after it,
 * except for a quote that is never closed, which loses the rest of the text.
 */
#include "core/dotenv.hpp"

#include <gtest/gtest.h>

#include <map>
#include <ostream>

namespace gf::core {
namespace {

using Entries = std::vector<DotenvEntry>;

}  // namespace

// GoogleTest finds this printer by argument-dependent lookup, which does not look into an unnamed
// namespace. That is why the unnamed namespace is closed before it and opened again after it.
void PrintTo(const DotenvRejection& r, std::ostream* os) { *os << "line " << r.line << ": " << r.reason; }

namespace {

// The lookup keeps its own copy of the map. It returns nullopt for a name that is not set, which
// differs from a name set to an empty text.
Entries parse(std::string_view text, std::map<std::string, std::string> env = {}) {
    return parse_dotenv(text, [env](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    });
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores. The text is a view and must refer to storage that outlives the table, as the
// literals do.
struct Case {
    const char* name;
    std::string_view text;
    Entries expected;
};

class DotenvLines : public ::testing::TestWithParam<Case> {};

// Runs with an empty environment, so a substitution in these cases can only find earlier entries
// of the same text.
TEST_P(DotenvLines, GivesTheAcceptedEntries) { EXPECT_EQ(parse(GetParam().text), GetParam().expected); }

// Carriage returns are dropped right before a line feed, also inside quotes, but "A=1\rB" keeps
// its own. Quoted and bare pieces that touch form one value, so x'y z'"w" gives "xy zw".
// Backslashes are literal only in single quotes; elsewhere an unknown escape rejects the entry. A
// # starts a note after a blank or directly after the equals sign, but in a#b it belongs to the
// value.
INSTANTIATE_TEST_SUITE_P(
    Syntax, DotenvLines,
    ::testing::Values(
        Case{"plain", "A=1\nB=two\n", {{"A", "1"}, {"B", "two"}}},
        Case{"crlf", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
        Case{"carriage_returns_before_line_feed", "A=1\r\r\nB='x\r\r\ny'\r\r\r\n", {{"A", "1"}, {"B", "x\ny"}}},
        Case{"lone_carriage_return_stays", "A=1\rB\nC=\r", {{"A", "1\rB"}, {"C", ""}}},
        Case{"comments_and_blanks", "# note\n\n   \n  # indented note\nA=1", {{"A", "1"}}},
        Case{"empty_value", "A=\nB=   \n", {{"A", ""}, {"B", ""}}},
        Case{"hash_after_equals_is_empty", "A=#x\nB= # note\n", {{"A", ""}, {"B", ""}}},
        Case{"white_space_around", "  A  =  1  \n", {{"A", "1"}}},
        Case{"export_prefix", "export A=1\nexport\tB=2\n", {{"A", "1"}, {"B", "2"}}},
        Case{"export_as_key", "export=1\nexport = 2\n", {{"export", "1"}, {"export", "2"}}},
        Case{"key_chars", "_a.b9=1\n", {{"_a.b9", "1"}}},
        Case{"bad_key_start", "9A=1\n-A=1\nA-B=1\nB=ok\n", {{"B", "ok"}}},
        Case{"missing_equals", "A 1\nB\nC=ok\n", {{"C", "ok"}}},
        Case{"inner_space_rejects", "A=a b\nB=ok\n", {{"B", "ok"}}},
        Case{"trailing_comment", "A=value # note\nB=v\t#n\n", {{"A", "value"}, {"B", "v"}}},
        Case{"hash_touching_value", "A=a#b\n", {{"A", "a#b"}}},
        Case{"single_quotes_literal", "A='C:\\Python\\python.exe'\nB='$X \\n'\n",
             {{"A", "C:\\Python\\python.exe"}, {"B", "$X \\n"}}},
        Case{"unquoted_backslash_path_rejects", "PY_WORKER=C:\\Python\\python.exe\nB=ok\n", {{"B", "ok"}}},
        Case{"trailing_backslash_rejects_only_its_line", "CACHE_DIR=D:\\Pictures\\\nPY_WORKER=/opt/python\n",
             {{"PY_WORKER", "/opt/python"}}},
        Case{"trailing_backslash_crlf", "A=x\\\r\nB=ok\r\n", {{"B", "ok"}}},
        Case{"trailing_backslash_inside_double_quotes", "A=\"x\\\ny\"\nB=ok\n", {{"B", "ok"}}},
        Case{"forward_slash_path", "PY_WORKER=C:/Python/python.exe\n", {{"PY_WORKER", "C:/Python/python.exe"}}},
        Case{"double_quotes", "A=\"a b\"\nB=\"x\\\"y\\ny\"\n", {{"A", "a b"}, {"B", "x\"y\ny"}}},
        Case{"escapes", "A=a\\ b\\$c\\\\d\\'e\n", {{"A", "a b$c\\d'e"}}},
        Case{"unknown_escape_rejects", "A=\\q\nB=\"\\t\"\nC=ok\n", {{"C", "ok"}}},
        Case{"mixed_forms", "A=x'y z'\"w\"\n", {{"A", "xy zw"}}},
        Case{"multi_line_double", "A=\"one\ntwo\"\nB=2\n", {{"A", "one\ntwo"}, {"B", "2"}}},
        Case{"multi_line_single_crlf", "A='one\r\ntwo'\r\nB=2\r\n", {{"A", "one\ntwo"}, {"B", "2"}}},
        Case{"unclosed_quote_loses_the_rest", "A=1\nB=\"open\nC=3\nD=4\n", {{"A", "1"}}},
        Case{"bom_rejects_first_line", "\xEF\xBB\xBF# comment\nA=1\n", {{"A", "1"}}},
        Case{"bom_on_entry", "\xEF\xBB\xBF" "A=1\nB=2\n", {{"B", "2"}}},
        Case{"invalid_utf8_rejects_line", "A=\xFF\nB=2\n", {{"B", "2"}}},
        Case{"duplicates_kept_in_order", "A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}},
        Case{"no_final_newline", "A=1", {{"A", "1"}}},
        // Only a value opens a quote that runs on; a stray one anywhere else
        // costs at most its own line.
        Case{"quote_in_the_middle_of_a_value_runs_on", "A=x'y\nz'\nB=2\n", {{"A", "xy\nz"}, {"B", "2"}}},
        Case{"quote_after_the_blank_that_ends_a_value", "A=a it's\nB=2\n", {{"B", "2"}}},
        Case{"quote_after_a_refused_escape", "A=\\q'x\nB=2\n", {{"B", "2"}}},
        Case{"quote_in_a_trailing_note", "A=1 # it's\nB=\"2\" # a \"note\n", {{"A", "1"}, {"B", "2"}}},
        Case{"quote_inside_a_substitution_name", "A=${X'Y}\nB=2\n", {{"A", ""}, {"B", "2"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DotenvSubstitution, EnvironmentThenEarlierEntriesThenEmpty) {
    // BASE is both in the environment and in the text, with different values, so each result shows
    // which one was used. The text's own BASE entry still keeps "/srv".
    auto got = parse(
        "BASE=/srv\n"
        "A=$BASE/x\n"
        "B=${BASE}y\n"
        "C=\"$HOME and $NOPE.\"\n"
        "D='$BASE'\n"
        "E=$\n"
        "F=${BASE\n"
        "G=$BASE_X\n",
        {{"HOME", "/home/u"}, {"BASE", "/env"}});
    // A and B take "/env" from the environment. $NOPE is set nowhere and becomes empty, and its
    // name ends before the dot. The name in $BASE_X ends before the underscore, giving "/env" and
    // then "_X". A lone $ stays as it is, single quotes stop substitution, and F is absent because
    // its brace is never closed.
    Entries expected{{"BASE", "/srv"},       {"A", "/env/x"}, {"B", "/envy"},
                     {"C", "/home/u and ."}, {"D", "$BASE"},  {"E", "$"},
                     {"G", "/env_X"}};
    EXPECT_EQ(got, expected);
}

TEST(DotenvSubstitution, EarlierValueOfTheSameFileWhenTheEnvironmentLacksIt) {
    // The lookup finds nothing for ROOT, so the entry read one line earlier supplies the value.
    EXPECT_EQ(parse("ROOT=/data\nP=$ROOT/cache\n"), (Entries{{"ROOT", "/data"}, {"P", "/data/cache"}}));
}

// What a refused save quotes: the first line of each rejected entry and why.
TEST(DotenvRejections, NameTheLineAndTheReason) {
    // Holds the expected line and reason until the loop below builds a DotenvRejection from them.
    struct Rejection {
        std::size_t line;
        std::string reason;
    };
    struct Case {
        const char* name;
        std::string_view text;
        std::vector<Rejection> expected;
    };
    // Reasons are compared as whole texts, so a change of wording in the reader has to be made
    // here too.
    const std::string quote_lost = "a quote that is never closed: this line and every line after it would be lost";
    const std::string backslash_hint = "; put a value with backslashes in single quotes";
    const Case cases[] = {
        {"clean", "# note\n\nA=1\r\nB='x y'\n", {}},
        {"unclosed_quote", "A=1\n\nTITLE=\"my images\nMAX_OR_BRANCHES=2\n", {{3, quote_lost}}},
        {"unclosed_single_quote_after_a_multi_line_value", "A=\"one\ntwo\"\nB='open\n", {{3, quote_lost}}},
        {"bad_escape", "A=\\q\nB=\"\\t\"\n", {{1, "`\\q` is not a valid escape" + backslash_hint},
                                                {2, "`\\t` is not a valid escape" + backslash_hint}}},
        {"bad_escape_names_the_whole_character", "A=\\\xC3\xA9\n", {{1, "`\\\xC3\xA9` is not a valid escape" + backslash_hint}}},
        {"trailing_backslash", "CACHE_DIR=D:/Pictures\\\nPY_WORKER=/opt/python\n",
         {{1, "a backslash with nothing after it" + backslash_hint}}},
        {"windows_path_names_its_first_backslash", "CACHE_DIR=D:\\Pictures\\\n",
         {{1, "`\\P` is not a valid escape" + backslash_hint}}},
        {"digit_first_key", "\n9X=1\n", {{2, "`9X` is not a valid setting name"}}},
        {"key_then_junk", "A B=1\nexport export K=1\n",
         {{1, "`A B` is not a valid setting name"}, {2, "`export K` is not a valid setting name"}}},
        {"no_equals", "  just words  \n", {{1, "expected KEY=value, got `just words`"}}},
        {"inner_blank", "A=a b\n", {{1, "a blank inside an unquoted value; put the value in quotes (a note after it starts with #)"}}},
        {"unclosed_brace", "A=${B\n", {{1, "`${` without a closing `}`"}}},
        {"bom", "\xEF\xBB\xBF# note\nA=1\n", {{1, "expected KEY=value, got `\xEF\xBB\xBF# note`"}}},
        {"not_utf8", "A=1\nB=\xFF\n", {{2, "not valid UTF-8 text"}}},
        {"nul", std::string_view("A=x\0y\n", 6), {{1, "the value holds a NUL character, which no setting can hold"}}},
        {"unicode_indented_note_with_a_quote", "\u3000# it's\nA=1\n", {}},
        {"bom_then_a_note_with_a_quote", "\xEF\xBB\xBF# it's a note\nA=1\n",
         {{1, "expected KEY=value, got `\xEF\xBB\xBF# it's a note`"}}},
        {"refused_before_the_value_holding_quotes", "Don't forget the token\nMY-KEY='x\nKEY x=\"y\nA=1\n",
         {{1, "expected KEY=value, got `Don't forget the token`"},
          {2, "`MY-KEY` is not a valid setting name"},
          {3, "`KEY x` is not a valid setting name"}}},
    };
    for (const auto& c : cases) {
        auto got = read_dotenv(c.text, [](const std::string&) { return std::optional<std::string>{}; }).rejected;
        std::vector<DotenvRejection> expected;
        for (const auto& r : c.expected) expected.push_back({r.line, r.reason});
        EXPECT_EQ(got, expected) << c.name;
        // Must name the same line and reason as the full reading, and nothing for a text without
        // rejections.
        auto first = first_dotenv_rejection(c.text);
        EXPECT_EQ(first, expected.empty() ? std::nullopt : std::optional(expected.front())) << c.name;
    }
}

// A setting must fit what a child process can be given, and no text, however
// its substitutions chain, may grow past that while it is read.
TEST(DotenvLimits, ValuesStayWithinWhatTheEnvironmentCanHold) {
    // The limits are 128 KiB for one entry and 2 MiB for all of them together. An entry counts as
    // its name, its value and 2 more bytes, for the equals sign and the closing NUL.
    const std::string entry_too_long = "the setting is longer than the 131072 bytes one environment entry can hold";
    const std::string file_too_long =
        "the settings up to this line are longer than the 2097152 bytes the environment can hold";
    // Ten times longer on each line: the fourth would be 160000 bytes.
    std::string chained = "A=xxxxxxxxxxxxxxxx\n";
    for (int i = 0; i < 9; ++i) {
        chained += "B" + std::to_string(i) + "=";
        for (int j = 0; j < 10; ++j) chained += i == 0 ? "$A" : "$B" + std::to_string(i - 1);
        chained += "\n";
    }
    // Sixteen entries of 128000 bytes fill the 2 MiB; the seventeenth does not fit.
    std::string many = "C=" + std::string(16000, 'c') + "\n";
    for (int i = 0; i < 17; ++i) many += "D" + std::to_string(i) + "=$C$C$C$C$C$C$C$C\n";
    const std::string largest(131072 - 3, 'v');  // "A=", the value and a NUL
    struct Case {
        const char* name;
        std::string text;
        std::map<std::string, std::string> env;
        std::size_t entries;
        std::vector<DotenvRejection> rejected;
    };
    // The edge cases sit one byte apart: 1 + 131069 + 2 is exactly 131072 and passes, while one
    // more v makes 131073. $BIG behind an x goes over by the same single byte although its line in
    // the text is short. A name of 131071 bytes with an empty value also counts 131073.
    const Case cases[] = {
        {"chained_substitutions", chained, {}, 9, {{5, entry_too_long}}},
        {"largest_literal", "A=" + largest + "\n", {}, 1, {}},
        {"literal_one_byte_longer", "A=" + largest + "v\n", {}, 0, {{1, entry_too_long}}},
        {"long_environment_value", "A=x$BIG\nB=ok\n", {{"BIG", largest}}, 1, {{1, entry_too_long}}},
        {"long_name", std::string(131071, 'K') + "=\n", {}, 0, {{1, entry_too_long}}},
        {"whole_file", many, {}, 17, {{18, file_too_long}}},
    };
    for (const auto& c : cases) {
        auto env = c.env;
        auto reading = read_dotenv(c.text, [env](const std::string& name) -> std::optional<std::string> {
            auto it = env.find(name);
            if (it == env.end()) return std::nullopt;
            return it->second;
        });
        EXPECT_EQ(reading.entries.size(), c.entries) << c.name;
        EXPECT_EQ(reading.rejected, c.rejected) << c.name;
        // Adds up the accepted entries independently of the reader, so the limits are checked on
        // what it returns and not only on what it reports.
        std::size_t total = 0;
        for (const auto& e : reading.entries) {
            EXPECT_LE(e.key.size() + e.value.size() + 2, 131072u) << c.name;
            total += e.key.size() + e.value.size() + 2;
        }
        EXPECT_LE(total, 2097152u) << c.name;
    }
}

}  // namespace
}  // namespace gf::core
