/*
 * Pins the exact text of the JSON writers, since each check compares whole strings. The sorted and
 * the ordered form differ only in the order of object keys, and a third form adds indentation.
 */
#include "core/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

namespace json = boost::json;
using gf::core::to_ordered_json;
using gf::core::to_sorted_json;

// Order goes by byte value: A (0x41), _ (0x5F), a (0x61), b, then é, whose first UTF-8 byte is
// 0xC3. Arrays keep their order, but objects inside them are sorted too.
TEST(JsonText, RepliesSortKeysByBytesAtEveryLevel) {
    json::value v = json::parse(R"({"b":1,"a":{"z":[{"y":1,"x":2}],"B":true},"_":null,"é":"","A":[]})");
    EXPECT_EQ(to_sorted_json(v), R"({"A":[],"_":null,"a":{"B":true,"z":[{"x":2,"y":1}]},"b":1,"é":""})");
    EXPECT_EQ(to_ordered_json(v), R"({"b":1,"a":{"z":[{"y":1,"x":2}],"B":true},"_":null,"é":"","A":[]})");
}

TEST(JsonText, EventPayloadsKeepTheirBuiltOrder) {
    json::object ev;
    ev["event"] = "status";
    ev["fetched_pages"] = 3;
    ev["classified"] = 1;
    EXPECT_EQ(to_ordered_json(ev), R"({"event":"status","fetched_pages":3,"classified":1})");
}

TEST(JsonText, NumbersAreWrittenInTheirShortestForm) {
    struct Case {
        json::value v;
        const char* text;
    };
    // Widening 0.7f to a double exposes the float's rounding, while the shortest form gives back
    // 0.7. Infinity and NaN have no JSON number and become null. A whole double keeps ".0", which
    // tells it from an integer.
    const Case cases[] = {
        {gf::core::json_f32_widened(0.7f), "0.699999988079071"},
        {gf::core::json_f32_widened(0.85f), "0.8500000238418579"},
        {gf::core::json_f32_widened(0.1f), "0.10000000149011612"},
        {gf::core::json_f32_widened(0.5f), "0.5"},
        {gf::core::json_f32_widened(0.0f), "0.0"},
        {gf::core::json_f32_shortest(0.7f), "0.7"},
        {gf::core::json_f32_widened(std::numeric_limits<float>::infinity()), "null"},
        {gf::core::json_f32_shortest(std::nanf("")), "null"},
        {gf::core::json_f64(std::nan("")), "null"},
        {json::value(1.0), "1.0"},
        {json::value(-2.5), "-2.5"},
        {json::value(100.0), "100.0"},
        {json::value(1e20), "1e20"},
        {json::value(1.5e-7), "1.5e-7"},
        {json::value(0.001), "0.001"},
        {json::value(-0.0), "-0.0"},
        {json::value(std::int64_t{-42}), "-42"},
        {json::value(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(to_sorted_json(c.v), c.text);
    }
}

TEST(JsonText, StringsEscapeQuotesBackslashesAndControlCharacters) {
    json::value v = json::string("a\"b\\c\n\t\x01\x1f/é");
    EXPECT_EQ(to_sorted_json(v), R"("a\"b\\c\n\t\u0001\u001f/é")");
}

TEST(JsonText, IndentedFormForManifests) {
    json::value v = json::parse(R"({"b":[1,2],"a":{},"c":[]})");
    // Empty objects and arrays stay on one line.
    EXPECT_EQ(gf::core::to_sorted_json_pretty(v), "{\n  \"a\": {},\n  \"b\": [\n    1,\n    2\n  ],\n  \"c\": []\n}");
}

}  // namespace
