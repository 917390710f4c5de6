/*
 * Table-driven checks of the functions that turn raw form bodies, query strings, an environment
 * variable and concept names into typed values. Each table row pairs an input with the exact
 * expected result, and the loop prints the input on a mismatch. The number readers get a fallback
 * (99 or 9.0) that no accepted row produces, so a refused input cannot pass for a parsed one. No
 * server is started; the functions are called directly.
 */
#include "handlers/curator/concept_slug.hpp"
#include "handlers/curator/dedup_setting.hpp"
#include "handlers/curator/form.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

namespace gf::handlers {
namespace {

// Empty segments are skipped, each remaining one is cut at its first `=`, and only then decoded,
// so `a=1=2` keeps `1=2` as the value. `%2B` must end as a plus, which fails if `+` is turned into
// a blank after the percent decoding. Malformed escapes stay as written. An escaped invalid byte
// becomes U+FFFD, while the same byte sent raw discards all pairs.
TEST(ParseForm, SplitsDecodesAndLetTheLastKeyWin) {
    struct Case {
        std::string raw;
        FormMap want;
    };
    const Case cases[] = {
        {"a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
        {"a", {{"a", ""}}},
        {"=x", {{"", "x"}}},
        {"a=1=2", {{"a", "1=2"}}},
        {"a=1&a=2", {{"a", "2"}}},
        {"a+b=c%20d", {{"a b", "c d"}}},
        {"k=%zz%4", {{"k", "%zz%4"}}},
        {"k=%C3%A9", {{"k", "\xC3\xA9"}}},
        {"k=%FF", {{"k", "\xEF\xBF\xBD"}}},
        {"k=%2B", {{"k", "+"}}},
        {"k=%2b&j=%4A", {{"k", "+"}, {"j", "J"}}},
        {"", {}},
        {"&&&", {}},
        {"dork=cat&max_pages=\xFF", {}},  // one raw invalid byte empties the whole map
    };
    for (const auto& c : cases) EXPECT_EQ(parse_form(c.raw), c.want) << c.raw;
}

// Duplicates resolve the other way round from parse_form: the first one counts, even when its
// value is empty. The key is compared before decoding, so `%64ork` does not match `dork`. A key
// without `=` gives an empty string, which callers can tell from nullopt for an absent key.
TEST(QueryValue, FirstRawKeyWinsAndValueIsDecoded) {
    struct Case {
        std::string query;
        std::string key;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"dork=a+b&dork=c", "dork", "a b"},
        {"x=1", "dork", std::nullopt},
        {"dork", "dork", ""},
        {"%64ork=a", "dork", std::nullopt},
        {"job=&job=x", "job", ""},
        {"a=1&&job=%41%zz", "job", "A%zz"},
        {"", "job", std::nullopt},
        {"job=%FF", "job", "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(query_value(std::string_view(c.query), c.key), c.want) << c.query;
    // A request with no query at all reads like one that lacks the key.
    EXPECT_EQ(query_value(std::optional<std::string>{}, "job"), std::nullopt);
}

TEST(FormReaders, UsizeTakesTrimmedUnsignedDecimalsOnly) {
    struct Case {
        std::string value;
        std::uint64_t want;
    };
    // 2^64-1 is the largest accepted value; one more falls back to 99 instead of wrapping to 0.
    // The blank row splits its literal before the 5 because a hex escape would otherwise swallow
    // that digit.
    const Case cases[] = {
        {" 42 ", 42},
        {"+7", 7},
        {"\xC2\xA0" "5\xE3\x80\x80", 5},  // Unicode blanks trimmed too
        {"0", 0},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"18446744073709551616", 99},
        {"-1", 99},
        {"", 99},
        {"+", 99},
        {"-", 99},
        {"1.5", 99},
        {"1e3", 99},
        {"++1", 99},
        {"1 2", 99},
    };
    for (const auto& c : cases) EXPECT_EQ(form_usize({{"n", c.value}}, "n", 99), c.want) << c.value;
    EXPECT_EQ(form_usize({}, "n", 99), 99u);
}

// 1e39 is above the largest float, about 3.4e38, so it counts as non-finite and yields the
// fallback. The comparison is exact, so a parsed value must round to the same float as the
// literal.
TEST(FormReaders, F32RefusesNonFiniteAndGarbage) {
    struct Case {
        std::string value;
        float want;
    };
    const Case cases[] = {
        {" 0.5 ", 0.5f}, {"-0.2", -0.2f}, {"2.5", 2.5f}, {"+1", 1.0f}, {"1e-3", 0.001f}, {".5", 0.5f},
        {"inf", 9.0f},   {"NaN", 9.0f},   {"Infinity", 9.0f}, {"1e39", 9.0f}, {"abc", 9.0f},
        {"", 9.0f},      {"0x10", 9.0f},  {"+-1", 9.0f}, {"1.5x", 9.0f},
    };
    for (const auto& c : cases) EXPECT_EQ(form_f32({{"f", c.value}}, "f", 9.0f), c.want) << c.value;
    EXPECT_EQ(form_f32({}, "f", 9.0f), 9.0f);
}

// Unlike the number readers, this one does not trim: ` on` is false. Case matters too, and an
// absent key is false.
TEST(FormReaders, BoolIsTrueOnlyForThreeExactWords) {
    for (const char* yes : {"1", "on", "true"}) EXPECT_TRUE(form_bool({{"b", yes}}, "b")) << yes;
    for (const char* no : {"TRUE", "yes", " on", "0", "", "false", "On"}) EXPECT_FALSE(form_bool({{"b", no}}, "b")) << no;
    EXPECT_FALSE(form_bool({}, "b"));
}

class DedupSetting : public ::testing::Test {
protected:
    // The environment belongs to the whole process, so a value left behind would leak into later
    // tests.
    void TearDown() override { unsetenv("DEDUP_HAMMING_BITS"); }
};

// Numbers above 16 are clamped, so 20 gives 16, but text that does not fit the type falls back to
// 10: 99999999999 exceeds 32 bits and gives 10, not 16. Changing the variable inside the loop
// makes a value cached by the first call fail.
TEST_F(DedupSetting, ReadsTheSettingAtEveryCallWithCapAndFallback) {
    unsetenv("DEDUP_HAMMING_BITS");
    EXPECT_EQ(dedup_hamming_bits(), 10u);
    struct Case {
        const char* value;
        std::uint32_t want;
    };
    const Case cases[] = {{"abc", 10}, {"-3", 10}, {" 7 ", 7}, {"+5", 5}, {"20", 16}, {"16", 16},
                          {"0", 0},    {"", 10},   {"  ", 10}, {"99999999999", 10}};
    for (const auto& c : cases) {
        setenv("DEDUP_HAMMING_BITS", c.value, 1);
        EXPECT_EQ(dedup_hamming_bits(), c.want) << c.value;
    }
}

// Replacement works per code point, not per byte, so a four-byte emoji becomes a single
// underscore. Underscores at the ends are kept, and only empty input takes the fallback name.
TEST(ConceptSlug, KeepsLettersAndDigitsOfAnyScript) {
    struct Case {
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"", "concept"},
        {"my concept!", "my_concept_"},
        {"caf\xC3\xA9-1", "caf\xC3\xA9_1"},
        {"\xD0\xBA\xD0\xBE\xD1\x82 \xE7\x8C\xAB", "\xD0\xBA\xD0\xBE\xD1\x82_\xE7\x8C\xAB"},
        {"\xE2\x85\xA2x", "\xE2\x85\xA2x"},  // a Roman numeral is numeric
        {"a\xF0\x9F\x98\x80" "b", "a_b"},    // one emoji, one underscore
        {" a ", "_a_"},
    };
    for (const auto& c : cases) EXPECT_EQ(concept_slug(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace gf::handlers
