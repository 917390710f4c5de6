/*
 * Checks the JSON lines exchanged with a worker: format_request writes a request, parse_output
 * reads an answer into a record, and scores_json and class_json turn parts of that record back
 * into text. Round trips tie the two directions together, so a change to a writer or to the parser
 * has to keep the other in step. Smaller tests cover what is derived from an answer or a setting
 * (is_ready, model_version_of, parse_classify_timeout) and the text helpers for UTF-8, control
 * characters and trailing space. The tests share no state and can run in any order.
 */
#include "curator/worker/protocol.hpp"
#include "curator/worker/status.hpp"
#include "gf/base/escape.hpp"
#include "gf/base/utf8.hpp"
#include "gf/base/white_space.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cmath>

namespace gf::worker {
namespace {

using base::escape_controls;
using base::lossy_utf8;
using base::trim_end_white_space;

namespace json = boost::json;

TEST(FormatRequest, EscapesKeysIdAndPath) {
    struct Case {
        std::string id, path, line;
    };
    const Case cases[] = {
        {"kemono:1", "/cache/a.jpg", "{\"id\":\"kemono:1\",\"path\":\"/cache/a.jpg\"}\n"},
        {"q\"b\\t\tx", "/c/\"x\".png", "{\"id\":\"q\\\"b\\\\t\\tx\",\"path\":\"/c/\\\"x\\\".png\"}\n"},
        {std::string("c\x01\x08\x0c\r\n\x7f", 7), "/é/ü.png",
         "{\"id\":\"c\\u0001\\b\\f\\r\\n\x7f\",\"path\":\"/é/ü.png\"}\n"},
        {"id", std::string("/bad\xff.png"), "{\"id\":\"id\",\"path\":\"/bad\xEF\xBF\xBD.png\"}\n"},
    };
    for (const auto& c : cases) {
        std::string line = format_request(c.id, c.path);
        EXPECT_EQ(line, c.line);
        // Whatever the input, the line is one JSON object that reads back.
        auto v = json::parse(std::string_view(line).substr(0, line.size() - 1));
        EXPECT_EQ(v.at("id").as_string(), json::string(c.id)) << c.id;
    }
}

TEST(ParseOutput, AcceptsTheForms) {
    // Only the id is needed. Absent scores and class leave those parts equal to
    // default-constructed ones, and the other fields stay unset.
    auto bare = parse_output(R"({"id":"a"})");
    ASSERT_TRUE(bare) << bare.error().describe();
    EXPECT_EQ(bare->id, "a");
    EXPECT_EQ(bare->scores, Scores{});
    EXPECT_EQ(bare->class_result, ClassResult{});
    EXPECT_FALSE(bare->error || bare->phash || bare->provenance);

    // Unknown keys are skipped at the top level and inside class and scores, whatever they hold. A
    // material may be an object or a [name, score] pair, and both forms may be mixed in one list.
    // Repeated keys inside components and regions are allowed, unlike repeated field names of the
    // record: components gives b as 1 and then 3, and 3 stays.
    auto full = parse_output(
        R"({"id":"x","unknown":{"deep":[1,2]},"class":{"color_mode":"color","subjects":3,"is_photo":false,"other":null},)"
        R"("scores":{"aesthetic":7,"components":{"b":1,"a":2,"b":3},"materials":[{"name":"granite","score":0.5},["marble",0.25]],)"
        R"("regions":{"z":1,"a":[1.5,18446744073709551615],"a":2},"domain":null,"extra":"ignored"},)"
        R"("phash":"ff00","error":"bad image","provenance":{"b":1,"a":{"d":1,"c":2}}})");
    ASSERT_TRUE(full) << full.error().describe();
    EXPECT_EQ(full->class_result.color_mode, "color");
    EXPECT_EQ(full->class_result.subjects, 3u);
    // The field is optional, so this comparison also fails if it is unset; an explicit false must
    // not be lost as missing.
    EXPECT_EQ(full->class_result.is_photo, false);
    EXPECT_EQ(full->scores.aesthetic, 7.0f);
    EXPECT_EQ(*full->scores.components, (std::map<std::string, float>{{"a", 2}, {"b", 3}}));
    EXPECT_EQ(*full->scores.materials, (std::vector<Material>{{"granite", 0.5f}, {"marble", 0.25f}}));
    EXPECT_FALSE(full->scores.domain);
    // Free JSON: keys in byte order, the last duplicate kept.
    EXPECT_EQ(json::serialize(*full->scores.regions), R"({"a":2,"z":1})");
    EXPECT_EQ(json::serialize(*full->provenance), R"({"a":{"c":2,"d":1},"b":1})");
    EXPECT_EQ(full->error, "bad image");
    EXPECT_EQ(full->phash, "ff00");

    // A record may also be an array whose elements follow field order: id, class, scores, then the
    // rest. The class array does the same and may stop early: its index 0 is color_mode, the null
    // at 1 leaves style unset, and 0 at index 2 is a real subject count.
    auto positional = parse_output(R"(["r", ["grayscale", null, 0], {}, null, null])");
    ASSERT_TRUE(positional) << positional.error().describe();
    EXPECT_EQ(positional->id, "r");
    EXPECT_EQ(positional->class_result.color_mode, "grayscale");
    EXPECT_EQ(positional->class_result.subjects, 0u);

    auto spaced = parse_output(" \t{\"id\":\"s\",\"scores\":{},\"class\":{}}  ");
    ASSERT_TRUE(spaced);
    EXPECT_EQ(spaced->scores, Scores{});
}

TEST(ParseOutput, RefusesBrokenLines) {
    // Each line breaks one rule. The field type must match exactly, so subjects refuses 2.0 and
    // 1e2 although both are whole numbers, and 4294967296 because it is one above the 32-bit
    // unsigned maximum. Null is fine for an optional field but not for id, for scores or class as
    // a whole, or for a value inside components or materials. One bad field rejects the whole
    // line.
    const char* lines[] = {
        "",
        "not json",
        "\"just a string\"",
        "42",
        R"({"scores":{}})",                           // no id
        R"({"id":null})",
        R"({"id":7})",
        R"({"id":"a","scores":null})",
        R"({"id":"a","class":null})",
        R"({"id":"a","class":"color"})",
        R"({"id":"a","phash":"1","phash":"2"})",       // duplicate record key
        R"({"id":"a","id":"b"})",
        R"({"id":"a","scores":{"aesthetic":1,"aesthetic":2}})",
        R"({"id":"a","scores":{"aesthetic":1e400}})",  // beyond 64-bit range
        R"({"id":"a","scores":{"aesthetic":"7"}})",
        R"({"id":"a","scores":{"aesthetic":true}})",
        R"({"id":"a","scores":{"aesthetic":[1]}})",
        R"({"id":"a","scores":{"components":{"x":null}}})",
        R"({"id":"a","scores":{"components":{"x":"1"}}})",
        R"({"id":"a","scores":{"materials":[null]}})",
        R"({"id":"a","scores":{"materials":[{"name":"x"}]}})",
        R"({"id":"a","scores":{"materials":[{"name":"x","score":1,"name":"y"}]}})",
        R"({"id":"a","class":{"subjects":2.5}})",
        R"({"id":"a","class":{"subjects":2.0}})",
        R"({"id":"a","class":{"subjects":1e2}})",
        R"({"id":"a","class":{"subjects":-1}})",
        R"({"id":"a","class":{"subjects":4294967296}})",
        R"({"id":"a","class":{"subjects":"3"}})",
        R"({"id":"a","class":{"subjects":[3]}})",
        R"({"id":"a","class":{"is_photo":1}})",
        R"({"id":"a","class":{"is_photo":"true"}})",
        R"({"id":"a"} {"id":"b"})",                   // text after the value
        R"({"id":"a"} x)",
        R"({"id":"a",})",
        R"({"id":"a","scores":NaN})",
        R"({"id":"a","scores":{"aesthetic":Infinity}})",
        R"(["a",{},{},null,null,null,"one too many"])",
    };
    for (const char* line : lines) {
        auto r = parse_output(line);
        EXPECT_FALSE(r) << "accepted: " << line;
        // The error exists only when parsing failed, so it is read under this guard; an accepted
        // line has already been reported above.
        if (!r) {
            EXPECT_FALSE(r.error().describe().empty());
        }
    }
}

// A number is narrowed to float rather than refused when it fits a double but not a float. 1e39
// exceeds the float maximum of about 3.4e38 and becomes infinity, and 1e-50 becomes zero. 16777217
// is 2^24 + 1, halfway between two floats, and rounds to the even one, 16777216. By contrast 1e400
// is beyond double as well and is refused in RefusesBrokenLines.
TEST(ParseOutput, NumbersOfThirtyTwoBitFields) {
    struct Case {
        const char* text;
        float value;
    };
    const Case cases[] = {
        {"7", 7.0f},
        {"-0.5", -0.5f},
        {"1e39", INFINITY},
        {"-1e39", -INFINITY},
        {"1e-50", 0.0f},
        {"0.1", 0.1f},
        {"16777217", 16777216.0f},
        {"18446744073709551615", 18446744073709551615.0f},
    };
    for (const auto& c : cases) {
        auto r = parse_output(std::string(R"({"id":"n","scores":{"chroma_mean":)") + c.text + "}}");
        // A failed ASSERT leaves the test at once, which keeps the dereference below from touching
        // an empty result.
        ASSERT_TRUE(r) << c.text;
        EXPECT_EQ(*r->scores.chroma_mean, c.value) << c.text;
    }
}

// Free JSON keeps the number its text names: Boost.JSON's own reading can be
// a unit in the last place off for long digit runs.
TEST(ParseOutput, FreeJsonNumbersAreTheNearestDoubles) {
    struct Case {
        const char* line;
        double second;  // the second number of regions, or of provenance's "n"
    };
    const Case cases[] = {
        {R"({"id":"p","scores":{"regions":[1,783.87749700357864419]}})", 783.8774970035787},
        {R"({"id":"p","scores":{"regions":[1,-709.3089712080544031041]}})", -709.3089712080545},
        {R"({"id":"p","provenance":{"n":[1,584.479699021827475187]}})", 584.4796990218275},
        {R"({"id":"p","scores":{"regions":[1,-10.05000000000077217]}})", -10.050000000000772},
        {R"({"id":"p","scores":{"regions":[1,0.1]}})", 0.1},
    };
    for (const auto& c : cases) {
        auto r = parse_output(c.line);
        ASSERT_TRUE(r) << c.line;
        const json::value& free = r->scores.regions ? *r->scores.regions : r->provenance->at("n");
        // The comparison is exact on purpose, since a tolerance would hide an error in the last
        // place. as_double also requires the element to be stored as a double, not as an integer.
        EXPECT_EQ(free.at(1).as_double(), c.second) << c.line;
        // What the catalog stores reads back to the same record.
        if (r->scores.regions) {
            auto back = parse_output(R"({"id":"p","scores":)" + scores_json(r->scores) + "}");
            ASSERT_TRUE(back) << c.line;
            EXPECT_EQ(back->scores, r->scores) << c.line;
        }
    }
}

TEST(ParseOutput, NestingLimit) {
    // Builds a line with the given total depth. The scores object is level 2, so the brackets
    // start at 3: nested(127) writes 125 nested arrays and is the deepest line accepted, and one
    // more level is refused.
    auto nested = [](int levels) {
        // The line's object is level 1; "regions" adds the rest.
        std::string s = R"({"id":"d","scores":{"regions":)";
        for (int i = 3; i <= levels; ++i) s += "[";
        for (int i = 3; i <= levels; ++i) s += "]";
        return s + "}}";
    };
    EXPECT_TRUE(parse_output(nested(127)));
    EXPECT_FALSE(parse_output(nested(128)));
}

TEST(ReadyTest, OnlyTheExactId) {
    // The id is compared as it stands, with no case folding and no trimming, so an ordinary item
    // whose id merely resembles the marker is not taken for it.
    EXPECT_TRUE(is_ready(*parse_output(R"({"id":"__ready__"})")));
    EXPECT_FALSE(is_ready(*parse_output(R"({"id":"__READY__"})")));
    EXPECT_FALSE(is_ready(*parse_output(R"({"id":"__ready__ "})")));
}

TEST(ScoresJson, DeclaredOrderNullsAndShortestFloats) {
    Scores s;
    s.aesthetic = 7.0f;
    s.vuzaviz_score = 0.1f;
    s.chroma_mean = INFINITY;
    s.components = std::map<std::string, float>{{"a", 0.3f}, {"b", 1e-7f}};
    s.materials = std::vector<Material>{{"gran\"ite", 0.5f}};
    s.regions = json::parse(R"({"k":[1,2]})");
    s.domain = "art";
    // Keys come in a fixed order and an unset field is written as null rather than left out.
    // Floats use the fewest digits that name the same 32-bit value: 0.1f gives 0.1, where widening
    // it to double first would give 0.10000000149011612.
    EXPECT_EQ(scores_json(s),
              R"({"aesthetic":7,"vuzaviz_score":0.1,"vuzaviz_clip":null,"vuzaviz_probe":null,"vuzaviz_heuristic":null,)"
              R"("monochrome_conf":null,"chroma_mean":null,"grey_frac":null,"stone_tone_delta_e":null,"glcm_contrast":null,)"
              R"("glcm_homogeneity":null,"components":{"a":0.3,"b":1e-07},"region_score":null,"region_coverage":null,)"
              R"("regions":{"k":[1,2]},"materials":[{"name":"gran\"ite","score":0.5}],"domain":"art","domain_conf":null,)"
              R"("stone_material_conf":null})");

    ClassResult c;
    c.color_mode = "monochrome";
    // The largest 32-bit unsigned value, which has to come out as a positive number and be
    // accepted again by parse_output.
    c.subjects = 4294967295u;
    c.has_text = true;
    EXPECT_EQ(class_json(c),
              R"({"color_mode":"monochrome","style":null,"subjects":4294967295,"is_photo":null,"has_text":true,"rating":null})");

    // What the writer emits reads back to the same record.
    auto back = parse_output(R"({"id":"r","scores":)" + scores_json(s) + R"(,"class":)" + class_json(c) + "}");
    ASSERT_TRUE(back) << back.error().describe();
    Scores expected = s;
    expected.chroma_mean.reset();  // infinity travels as null
    EXPECT_EQ(back->scores, expected);
    EXPECT_EQ(back->class_result, c);
}

TEST(ModelVersion, FromReadyPayload) {
    struct Case {
        std::optional<std::string> payload;
        std::string version;
    };
    // The version has the form clip_id|probe_sha256|blend probe, the last with three decimals.
    // Each part falls back separately when it is missing or of the wrong type: to ?, none and
    // -1.000. A payload that is not an object takes all three fallbacks, whereas no payload at all
    // gives unknown.
    const Case cases[] = {
        {std::nullopt, "unknown"},
        {R"({"clip_id":"pixel-v1"})", "pixel-v1|none|-1.000"},
        {R"({"clip_id":"c","probe_sha256":"ab","blend":{"probe":0.85}})", "c|ab|0.850"},
        {R"({"clip_id":3,"probe_sha256":null,"blend":{"probe":"x"}})", "?|none|-1.000"},
        {R"({"blend":{"probe":2}})", "?|none|2.000"},
        {R"([1,2])", "?|none|-1.000"},
        {R"("text")", "?|none|-1.000"},
    };
    for (const auto& c : cases) {
        std::optional<json::value> v;
        if (c.payload) v = json::parse(*c.payload);
        EXPECT_EQ(model_version_of(v), c.version) << c.payload.value_or("none");
    }
}

TEST(ClassifyTimeoutSetting, ParsesLikeTheSetting) {
    struct Case {
        std::optional<std::string_view> value;
        long seconds;
    };
    // Accepted values run from 5 to 3600 seconds, both ends included, with surrounding spaces and
    // a single plus sign allowed. Anything else gives the default of 90 instead of being clamped,
    // so 4 and 3601 both yield 90, as does a number too long for 64 bits.
    const Case cases[] = {
        {std::nullopt, 90}, {"", 90},   {" 30 ", 30}, {"+30", 30},  {"4", 90},   {"5", 5},     {"3600", 3600},
        {"3601", 90},       {"30s", 90}, {"+", 90},   {"-5", 90},   {"++5", 90}, {"99999999999999999999", 90},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_classify_timeout(c.value).count(), c.seconds) << c.value.value_or("(unset)");
}

TEST(Utf8, LossyDecodeAndEscapes) {
    EXPECT_EQ(lossy_utf8("ok é"), "ok é");
    // The literal is split because a hex escape takes every hex digit that follows, and b would be
    // read as part of it.
    EXPECT_EQ(lossy_utf8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(lossy_utf8("cut \xE2\x82"), "cut \xEF\xBF\xBD");  // one replacement for a cut sequence
    // After 0xED a second byte of 0xA0 is not allowed, so no sequence begins here and each of the
    // three bytes gets its own replacement. The cut sequence above was a valid start, which is why
    // it counts as one.
    EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    // Tab stays as it is, while escape, carriage return and newline become visible text, so the
    // result stays on one line.
    EXPECT_EQ(escape_controls("a\tb\x1b[31m\r\n"), "a\tb\\u{1b}[31m\\r\\n");
    EXPECT_EQ(trim_end_white_space("  x  "), "  x");
}

}  // namespace
}  // namespace gf::worker
