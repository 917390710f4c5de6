// UTF-8 decoding in its two modes: refusing and repairing.
#include "gf/base/utf8.hpp"
#include "gf/base/white_space.hpp"

#include <gtest/gtest.h>

#include <string>

namespace gf::base {
namespace {

// U+FFFD in UTF-8. It has to be defined before cases, which is built from it: within one source
// file such objects are initialised in the order they are written.
const std::string fffd = "\xEF\xBF\xBD";

// One byte string with the verdict on it and the text that both repairing functions must give; for
// valid input that is the input itself.
struct Case {
    const char* what;
    std::string bytes;
    bool valid;
    std::string repaired;  // by lossy_utf8
};

// The number of replacements follows the decoder's lengths. E2 82 is a good start cut short and
// gives one, while E0 80 AF fails at its second byte, so each of its three bytes gives one.
// Literals are split where a letter such as b follows an escape, because a hex escape takes in
// every hex digit after it.
const Case cases[] = {
    {"empty", "", true, ""},
    {"ASCII", "plain text\n", true, "plain text\n"},
    {"two bytes", "\xC3\xA9", true, "\xC3\xA9"},
    {"three bytes", "\xE2\x82\xAC", true, "\xE2\x82\xAC"},
    {"four bytes", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
    {"last code point", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
    {"last before surrogates", "\xED\x9F\xBF", true, "\xED\x9F\xBF"},
    {"first after surrogates", "\xEE\x80\x80", true, "\xEE\x80\x80"},
    {"noncharacter U+FFFE is still a scalar", "\xEF\xBF\xBE", true, "\xEF\xBF\xBE"},
    {"overlong two bytes (/)", "\xC0\xAF", false, fffd + fffd},
    {"overlong two bytes C1", "a\xC1\xBF" "b", false, "a" + fffd + fffd + "b"},
    {"overlong three bytes", "\xE0\x80\xAF", false, fffd + fffd + fffd},
    {"overlong four bytes", "\xF0\x8F\xBF\xBF", false, fffd + fffd + fffd + fffd},
    {"high surrogate", "\xED\xA0\x80", false, fffd + fffd + fffd},
    {"low surrogate", "\xED\xBF\xBF", false, fffd + fffd + fffd},
    {"above U+10FFFF", "\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},
    {"F5 lead", "\xF5\x80\x80\x80", false, fffd + fffd + fffd + fffd},
    {"FF byte", "x\xFFy", false, "x" + fffd + "y"},
    {"lone continuation", "\x80", false, fffd},
    {"truncated two bytes at end", "ab\xC3", false, "ab" + fffd},
    {"truncated three bytes at end", "\xE2\x82", false, fffd},
    {"truncated four bytes at end", "\xF0\x9F\x98", false, fffd},
    {"truncated sequence before ASCII", "\xE2\x82z", false, fffd + "z"},
    {"truncated sequence before another", "\xF0\x9F\xE2\x82\xAC", false, fffd + "\xE2\x82\xAC"},
    {"NUL is valid", std::string("a\0b", 3), true, std::string("a\0b", 3)},
};

TEST(Utf8, RefusesOrRepairsEachSequence) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
        EXPECT_EQ(lossy_utf8(c.bytes), c.repaired);
        std::string in_place = c.bytes;
        repair_utf8(in_place);
        EXPECT_EQ(in_place, c.repaired);
        // The expected text must itself be valid, so repairing it again would change nothing.
        EXPECT_TRUE(is_valid_utf8(c.repaired));
        if (c.valid) {
            EXPECT_EQ(valid_utf8_prefix(c.bytes), c.bytes.size());
        }
    }
}

TEST(Utf8, DecodesCodePointsAndSubparts) {
    struct Row {
        std::string bytes;
        char32_t code;
        std::size_t length;
        bool valid;
    };
    // For a broken sequence the length counts the bytes that fitted: F0 9F 98 followed by A gives
    // 3 and leaves the A to be decoded next.
    const Row rows[] = {
        {"A", U'A', 1, true},
        {"\xC3\xA9", 0xE9, 2, true},
        {"\xE3\x80\x80", 0x3000, 3, true},
        {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
        {"\xE2\x82", 0xFFFD, 2, false},       // the truncated sequence is one subpart
        {"\xE0\x80\x80", 0xFFFD, 1, false},   // overlong: the second byte is out of range
        {"\xED\xA0\x80", 0xFFFD, 1, false},   // surrogate
        {"\xF4\x90\x80\x80", 0xFFFD, 1, false},
        {"\xF0\x9F\x98" "A", 0xFFFD, 3, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.bytes);
        const auto d = decode_utf8(r.bytes, 0);
        EXPECT_EQ(unsigned(d.code), unsigned(r.code));
        EXPECT_EQ(d.length, r.length);
        EXPECT_EQ(d.valid, r.valid);
    }
    // Stepping back from 4 passes AC and 82 and finds the lead E2, whose length of 3 ends exactly
    // there. The next two find a lead as well, but it does not decode, so they give 0.
    EXPECT_EQ(utf8_length_before("a\xE2\x82\xAC", 4), 3u);
    EXPECT_EQ(utf8_length_before("a\xE2\x82", 3), 0u);
    EXPECT_EQ(utf8_length_before("\xED\xA0\x80", 3), 0u);
}

TEST(Utf8, EncodesEveryLength) {
    // The values encode to 1, 2, 3, 4 and 4 bytes, the last being the highest code point. Each
    // goes back through decode_utf8, so both directions must agree.
    for (char32_t c : {U'a', char32_t(0xE9), char32_t(0x20AC), char32_t(0x1F600), char32_t(0x10FFFF)}) {
        std::string out;
        append_utf8(out, c);
        const auto d = decode_utf8(out, 0);
        EXPECT_TRUE(d.valid);
        EXPECT_EQ(unsigned(d.code), unsigned(c));
        EXPECT_EQ(d.length, out.size());
    }
}

TEST(WhiteSpace, TrimsUnicodeSpacesAndStopsAtBrokenBytes) {
    struct Row {
        std::string in, both, start, end;
    };
    const std::string nbsp = "\xC2\xA0", ideo = "\xE3\x80\x80", nnbsp = "\xE2\x80\xAF", lsep = "\xE2\x80\xA8";
    // Each row gives the input, then the result of trimming both ends, the start only and the end
    // only. A broken byte stops the trim but is kept: a space on either side of FF goes, and FF
    // stays.
    const Row rows[] = {
        {"", "", "", ""},
        {" \t\r\n", "", "", ""},
        {nbsp + "tag" + ideo, "tag", "tag" + ideo, nbsp + "tag"},
        {nnbsp + lsep + " a b " + "\x0B\x0C", "a b", "a b \x0B\x0C", nnbsp + lsep + " a b"},
        {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},  // zero width is not white space
        {" \xFF ", "\xFF", "\xFF ", " \xFF"},
        {"x \xA0", "x \xA0", "x \xA0", "x \xA0"},  // a lone continuation byte is not a no-break space
        {"\xE0\x80\xA0" "x", "\xE0\x80\xA0" "x", "\xE0\x80\xA0" "x", "\xE0\x80\xA0" "x"},  // overlong space
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(trim_white_space(r.in), r.both);
        EXPECT_EQ(trim_start_white_space(r.in), r.start);
        EXPECT_EQ(trim_end_white_space(r.in), r.end);
        // Text is blank exactly when trimming leaves nothing, so a lone broken byte would not be
        // blank.
        EXPECT_EQ(is_blank(r.in), r.both.empty());
    }
    // 2000 and 200A are the two ends of a run of spaces; 200B, just past it, is among the refused
    // ones below, as is 1F, just before the ordinary space.
    for (char32_t c : {0x85u, 0x1680u, 0x2000u, 0x200Au, 0x2029u, 0x205Fu}) EXPECT_TRUE(is_white_space(c)) << unsigned(c);
    for (char32_t c : {0x200Bu, 0x180Eu, 0xFEFFu, 0x1Fu}) EXPECT_FALSE(is_white_space(c)) << unsigned(c);
}

}  // namespace
}  // namespace gf::base
