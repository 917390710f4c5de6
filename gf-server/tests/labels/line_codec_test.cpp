/*
 * Holds the one-line JSON form of a label entry to its rules, both when written and when read.
 * Entries go through append_label_line and back through parse_label_line, while hand-written lines
 * go to the parser alone; its result tests false when a line is refused and otherwise dereferences
 * to the entry. The tables fix key order, defaults, number limits, the positional array form and
 * the refusal of repeated keys.
 */
#include "labels/line_codec.hpp"

#include <gtest/gtest.h>

namespace gf::labels {
namespace {

TEST(LabelLine, WrittenForm) {
    struct Case {
        LabelEntry entry;
        const char* line;
    };
    // A missing label is written as null, while a missing batch or source leaves its key out.
    // Quotes, backslashes and bytes below 0x20 are escaped, but 0x7f and the UTF-8 bytes of é go
    // through unchanged.
    const std::vector<Case> cases = {
        {{"a.png", "normal", 12, std::nullopt, std::nullopt}, R"({"file":"a.png","label":"normal","ts":12})"},
        {{"a.png", std::nullopt, 0, "b1", "bulk"}, R"({"file":"a.png","label":null,"ts":0,"batch":"b1","source":"bulk"})"},
        {{"dir/é \"q\" \\ \x01\x7f\b\t\n\f\r.png", "x", 1, std::nullopt, "s"},
         "{\"file\":\"dir/é \\\"q\\\" \\\\ \\u0001\x7f\\b\\t\\n\\f\\r.png\",\"label\":\"x\",\"ts\":1,\"source\":\"s\"}"},
        {{"f", "p", 18446744073709551615ull, "b", std::nullopt},
         R"({"file":"f","label":"p","ts":18446744073709551615,"batch":"b"})"},
    };
    for (const auto& c : cases) {
        std::string out;
        append_label_line(out, c.entry);
        EXPECT_EQ(out, std::string(c.line) + "\n");
        auto back = parse_label_line(out);
        ASSERT_TRUE(back) << out;
        EXPECT_EQ(*back, c.entry);
    }
}

TEST(LabelLine, AcceptedLines) {
    struct Case {
        const char* line;
        LabelEntry want;
    };
    const std::vector<Case> cases = {
        {R"({"ts":5,"label":"partial","file":"x"})", {"x", "partial", 5, {}, {}}},
        {R"({"file":"x"})", {"x", {}, 0, {}, {}}},
        {R"( { "file" : "x" , "label" : null , "batch":null, "source":null } )", {"x", {}, 0, {}, {}}},
        {"{\"file\":\"x\"}\t\r", {"x", {}, 0, {}, {}}},
        {R"({"file":"x","label":"Petrified"})", {"x", "Petrified", 0, {}, {}}},
        {R"({"file":"x","extra":{"file":1,"file":[null]},"more":[1,2.5,true]})", {"x", {}, 0, {}, {}}},
        {R"({"fi\u006ce":"\u00e9\ud83d\ude00"})", {"\u00e9\U0001F600", {}, 0, {}, {}}},
        {R"(["x","normal"])", {"x", "normal", 0, {}, {}}},
        {R"(["x",null,7,"b","s"])", {"x", {}, 7, "b", "s"}},
        {R"({"file":"x","ts":18446744073709551615})", {"x", {}, 18446744073709551615ull, {}, {}}},
    };
    for (const auto& c : cases) {
        auto e = parse_label_line(c.line);
        ASSERT_TRUE(e) << c.line;
        EXPECT_EQ(*e, c.want) << c.line;
    }
}

// ts is stricter than the text fields: null is refused, and so is 1.0 although it is whole.
// 18446744073709551616 is one more than the largest ts AcceptedLines takes. Arrays of two and five
// elements are taken there, those of one and six refused here.
TEST(LabelLine, MalformedLines) {
    for (const char* line : {
             R"({"label":"normal"})",                      // no file
             R"({"file":null})",                           // file not a string
             R"({"file":3})",
             R"({"file":"x","ts":null})",
             R"({"file":"x","ts":-1})",
             R"({"file":"x","ts":1.5})",
             R"({"file":"x","ts":1.0})",
             R"({"file":"x","ts":"5"})",
             R"({"file":"x","ts":18446744073709551616})",  // beyond 64 bits
             R"({"file":"x","label":1})",
             R"({"file":"x","label":{"a":1}})",
             R"({"file":"x","batch":true})",
             R"({"file":"x","file":"y"})",                 // key given twice
             R"({"file":"x","zz":1,"zz":2})",
             R"({"file":"x"} trailing)",
             R"({"file":"x"}{})",
             "\xEF\xBB\xBF{\"file\":\"x\"}",               // a byte-order mark inside the file
             "\u00A0{\"file\":\"x\"}",                     // not JSON white space
             R"(["x"])",                                   // too short
             R"(["x",null,1,"b","s","extra"])",            // too long
             R"([["x"],null])",
             R"("x")",
             "42",
             "null",
             "not json",
             R"({"file":"x")",
             R"({"file":"x"} // comment)",
         }) {
        EXPECT_FALSE(parse_label_line(line)) << line;
    }
}

// Other programs' keys are checked for repeats however many a line carries;
// each check must not scan the keys before it.
TEST(LabelLine, ManyOtherKeys) {
    std::string keys;
    for (int i = 0; i < 100000; ++i) keys += ",\"k" + std::to_string(i) + "\":0";
    struct Case {
        std::string line;
        bool taken;
    };
    // Repeating the first and then the last generated key shows that the check covers the whole
    // run of 100000.
    const Case cases[] = {
        {"{\"file\":\"x\"" + keys + "}", true},
        {"{\"file\":\"x\"" + keys + ",\"k0\":1}", false},
        {"{\"file\":\"x\"" + keys + ",\"k99999\":1}", false},
        {"{\"file\":\"x\",\"k\":{\"k\":1,\"k\":2}}", true},  // only the line's own keys count
    };
    // The message shows only 64 characters because the generated lines run to over a million.
    for (const auto& c : cases) EXPECT_EQ(parse_label_line(c.line).has_value(), c.taken) << c.line.substr(0, 64);
    // A short line after a long one reads as it would alone.
    EXPECT_EQ(parse_label_line(R"({"file":"y","k0":1})"), (LabelEntry{"y", {}, 0, {}, {}}));
}

}  // namespace
}  // namespace gf::labels
