// Reading the training start form: fractions, lists, argument vectors, and
// the last-event-id of a reconnecting browser.
#include "handlers/curator/form.hpp"
#include "handlers/train/last_event_id.hpp"
#include "handlers/train/train_args.hpp"
#include "handlers/train/train_form.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace gf::handlers::training {
namespace {

using train::TrainKind;
using Args = std::vector<std::string>;

// Throws, and so fails the calling test, when the response body is not held as a string or is not
// valid JSON.
boost::json::value body_of(const http::Response& r) { return boost::json::parse(std::get<std::string>(r.body)); }

// The expected value is the text left after form decoding and trimming, not a number printed
// again. In `x=+%200.95+` both the bare plus signs and `%20` decode to spaces and are trimmed,
// which leaves `0.95`. `%2B` decodes to a real plus sign, which stays in `+0.5`. An absent, empty
// or blank field is a success without a value, while a number outside 0 to 1 is refused.
TEST(FormFraction, KeepsTheTypedTextOrRefuses) {
    struct Case {
        std::string raw;
        std::optional<std::string> value;  // nullopt with ok: no value
        // When this is false, `value` is never compared, so the empty text in those rows carries
        // no meaning.
        bool ok;
    } cases[] = {
        {"x=0.90", "0.90", true},      {"x=.5", ".5", true},      {"x=+%200.95+", "0.95", true},
        {"x=%200.95%20", "0.95", true}, {"x=-0", "-0", true},      {"x=1", "1", true},
        {"x=0", "0", true},            {"x=1e-1", "1e-1", true},  {"x=%2B0.5", "+0.5", true},
        {"x=", std::nullopt, true},    {"y=2", std::nullopt, true}, {"x=%20", std::nullopt, true},
        {"x=nan", "", false},          {"x=inf", "", false},      {"x=1.5", "", false},
        {"x=-0.1", "", false},         {"x=abc", "", false},      {"x=0x1", "", false},
        {"x=1,5", "", false},          {"x=--1", "", false},         {"x=%2B-0.5", "", false},
    };
    for (const auto& c : cases) {
        auto got = form_fraction(parse_form(c.raw), "x");
        // Stops the test on a mismatch, so `*got` below is reached only when there is a result to
        // read.
        ASSERT_EQ(got.has_value(), c.ok) << c.raw;
        if (c.ok) {
            EXPECT_EQ(*got, c.value) << c.raw;
        }
    }
    // The typed value has a leading space, but the message quotes `1.5`: refusals show the trimmed
    // text.
    auto refused = form_fraction(parse_form("op_threshold=%201.5"), "op_threshold");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 400u);
    // Both sides are compared as parsed JSON, so the order of the members and the spacing do not
    // matter, but an extra or missing member fails.
    EXPECT_EQ(body_of(refused.error()),
              boost::json::parse(R"J({"code":"BAD_PARAM","error":"`op_threshold` must be a number between 0 and 1 (got `1.5`)"})J"));
}

TEST(FormList, OneItemPerLineTrimmedWithoutBlanks) {
    // Decodes to `a`, two empty lines' worth of CRLF, an indented `b` with trailing spaces, and a
    // last CRLF. The carriage returns go with the trimming, and blank lines yield no item.
    EXPECT_EQ(form_list(parse_form("d=a%0D%0A%0D%0A%20%20b%20%20%0D%0A"), "d"), (Args{"a", "b"}));
    // Only line breaks separate items, so a name containing a comma or semicolon stays whole.
    EXPECT_EQ(form_list(parse_form("d=a,b;c"), "d"), (Args{"a,b;c"}));
    // An absent field is an empty list, not an error.
    EXPECT_EQ(form_list(parse_form("e=a"), "d"), Args{});
    EXPECT_EQ(form_text(parse_form("o=%20x.json%0A"), "o"), "x.json");
    // Blank text counts as no value, which lets a caller fall back to its default as it would for
    // an absent field.
    EXPECT_EQ(form_text(parse_form("o=%20%20"), "o"), std::nullopt);
}

class TrainArgs : public ::testing::Test {
protected:
    // Not const, so a test can point a path elsewhere before it calls `args`, which reads the
    // paths at each call.
    TrainPaths paths{"/app/labels.jsonl", "/app/cache", "/app"};
    std::expected<Args, http::Response> args(TrainKind kind, const std::string& raw) {
        return build_train_args(parse_form(raw), kind, paths);
    }
};

// The kinds differ in more than their flags. With no `out`, probe falls back to
// `vuzaviz_probe.json` while split leaves `--out` off; calibrate takes the label file as a bare
// first argument and writes `out` as `--save`. Fields a kind does not use are not checked: blend
// accepts `op_threshold=1.5` and drops it. `include_partial=on` adds no flag, unlike `true`. Each
// list item repeats its flag, and fractions keep their typed form, such as `0.70`.
TEST_F(TrainArgs, EachStepInItsOrder) {
    struct Case {
        TrainKind kind;
        std::string raw;
        Args args;
    } cases[] = {
        {TrainKind::probe, "", {"--labels", "/app/labels.jsonl", "--cache-dir", "/app/cache", "--out", "vuzaviz_probe.json"}},
        {TrainKind::probe,
         "out=models%2Fp.json&blend_probe=0.85&include_partial=true&pos_dirs=a%0Ab&neg_dirs=n&captioned=c&eval_split=e.json",
         {"--labels", "/app/labels.jsonl", "--cache-dir", "/app/cache", "--out", "models/p.json", "--blend-probe", "0.85",
          "--include-partial", "--pos-dir", "a", "--pos-dir", "b", "--neg-dir", "n", "--captioned", "c", "--eval-split",
          "e.json"}},
        {TrainKind::probe, "include_partial=on&blend_probe=",
         {"--labels", "/app/labels.jsonl", "--cache-dir", "/app/cache", "--out", "vuzaviz_probe.json"}},
        {TrainKind::blend, "op_threshold=1.5&target_precision=%200.95%20&captioned=c1%0Ac2",
         {"--probe", "vuzaviz_probe.json", "--cache-dir", "/app/cache", "--target-precision", "0.95", "--captioned", "c1",
          "--captioned", "c2"}},
        {TrainKind::eval, "probe=p.json&eval_split=s.json&target_precision=.9&op_threshold=0.70",
         {"--probe", "p.json", "--cache-dir", "/app/cache", "--eval-split", "s.json", "--target-precision", ".9",
          "--op-threshold", "0.70"}},
        {TrainKind::split, "", {"--labels", "/app/labels.jsonl", "--cache-dir", "/app/cache"}},
        {TrainKind::split, "out=eval_split.json",
         {"--labels", "/app/labels.jsonl", "--cache-dir", "/app/cache", "--out", "eval_split.json"}},
        {TrainKind::calibrate, "out=x.json", {"/app/labels.jsonl", "--cache-dir", "/app/cache", "--save", "x.json"}},
    };
    for (const auto& c : cases) {
        auto got = args(c.kind, c.raw);
        ASSERT_TRUE(got) << c.raw;
        // Compares the whole vector, so a change in order, a missing flag or an extra one fails.
        EXPECT_EQ(*got, c.args) << c.raw;
    }
}

// A value that breaks both rules gets the dash message: `probe=--help` is no .json name either,
// yet the answer is about the leading "-". For list fields the message quotes the offending item,
// not the whole field, as with the second line of `pos_dirs`.
TEST_F(TrainArgs, RefusesBadFractionsFileNamesAndOptionLikeTexts) {
    // The middle of the file name message. Each row puts the field name before it and the decoded
    // value with the closing characters after it, so `%2F` in a request shows up as `/`.
    const std::string json_rule = " must be a .json file name in the app folder or its models/ folder (got `";
    struct Case {
        TrainKind kind;
        // `error` is the complete message, compared exactly, so rewording a refusal means updating
        // these rows.
        std::string raw, error;
    } cases[] = {
        {TrainKind::eval, "op_threshold=1.5", "`op_threshold` must be a number between 0 and 1 (got `1.5`)"},
        {TrainKind::eval, "target_precision=nan&op_threshold=2", "`target_precision` must be a number between 0 and 1 (got `nan`)"},
        {TrainKind::probe, "blend_probe=inf", "`blend_probe` must be a number between 0 and 1 (got `inf`)"},
        {TrainKind::probe, "out=labels.jsonl", "`out`" + json_rule + "labels.jsonl`)"},
        {TrainKind::probe, "out=catalog.db", "`out`" + json_rule + "catalog.db`)"},
        {TrainKind::split, "out=config.env", "`out`" + json_rule + "config.env`)"},
        {TrainKind::calibrate, "out=.env", "`out`" + json_rule + ".env`)"},
        {TrainKind::probe, "out=..%2Fescape.json", "`out`" + json_rule + "../escape.json`)"},
        {TrainKind::split, "out=%2Fetc%2Fcron.d%2Fx.json", "`out`" + json_rule + "/etc/cron.d/x.json`)"},
        {TrainKind::calibrate, "out=models%2F..%2F..%2Fx.json", "`out`" + json_rule + "models/../../x.json`)"},
        {TrainKind::probe, "out=models%2Fmodels%2Fx.json", "`out`" + json_rule + "models/models/x.json`)"},
        {TrainKind::probe, "out=cache%2Fa.json", "`out`" + json_rule + "cache/a.json`)"},
        {TrainKind::probe, "out=models%2F", "`out`" + json_rule + "models/`)"},
        {TrainKind::probe, "out=.json", "`out`" + json_rule + ".json`)"},
        {TrainKind::probe, "out=a.json%0Ab", "`out`" + json_rule + "a.json\nb`)"},
        {TrainKind::probe, "out=x.JSON", "`out`" + json_rule + "x.JSON`)"},
        {TrainKind::probe, "out=-x.json", "`out` must not begin with \"-\" (got `-x.json`)"},
        {TrainKind::blend, "probe=catalog.db", "`probe`" + json_rule + "catalog.db`)"},
        {TrainKind::eval, "probe=--help", "`probe` must not begin with \"-\" (got `--help`)"},
        {TrainKind::probe, "eval_split=config.env", "`eval_split`" + json_rule + "config.env`)"},
        {TrainKind::blend, "eval_split=%2Ftmp%2Fs.json", "`eval_split`" + json_rule + "/tmp/s.json`)"},
        {TrainKind::eval, "eval_split=labels.jsonl", "`eval_split`" + json_rule + "labels.jsonl`)"},
        {TrainKind::probe, "pos_dirs=a%0A--out%3Dlabels.jsonl", "`pos_dirs` must not begin with \"-\" (got `--out=labels.jsonl`)"},
        {TrainKind::probe, "neg_dirs=-", "`neg_dirs` must not begin with \"-\" (got `-`)"},
        {TrainKind::eval, "captioned=-rf", "`captioned` must not begin with \"-\" (got `-rf`)"},
        // The first bad value in argument order answers.
        {TrainKind::probe, "eval_split=x&out=y&blend_probe=2", "`out`" + json_rule + "y`)"},
    };
    for (const auto& c : cases) {
        auto got = args(c.kind, c.raw);
        // Must stop the test here, since reading `error()` from a successful result is undefined.
        ASSERT_FALSE(got) << c.raw;
        EXPECT_EQ(got.error().status, 400u);
        auto body = body_of(got.error());
        EXPECT_EQ(body.at("code"), "BAD_PARAM") << c.raw;
        EXPECT_EQ(std::string(body.at("error").as_string()), c.error) << c.raw;
    }
}

// A label file configured with a .json name is still not a step's file.
TEST_F(TrainArgs, TheLabelFileIsNeverAStepsFile) {
    // Has to come before the calls below, because the label path is taken from the fixture when
    // the arguments are built.
    paths.labels = "/app/labels.json";
    EXPECT_FALSE(args(TrainKind::probe, "out=labels.json"));
    // Decodes to `./labels.json`, another spelling of the same file, which is refused as well.
    EXPECT_FALSE(args(TrainKind::split, "out=.%2Flabels.json"));
    // Only the configured file is barred, not its name: the same name inside models/ is a
    // different file and passes.
    EXPECT_TRUE(args(TrainKind::probe, "out=models%2Flabels.json"));
    EXPECT_TRUE(args(TrainKind::probe, "out=models%2Fp-1.json&eval_split=e.json"));
}

// Anything unusable gives 0, the same result as a genuine `0`, so a caller cannot tell the two
// apart. Surrounding blanks and one leading plus are accepted. The largest 64-bit value is read in
// full, and one more gives 0 instead of wrapping or stopping at the maximum.
TEST(LastEventId, OnlyPlainDecimalNumbersCount) {
    struct Case {
        std::string value;
        std::uint64_t id;
    } cases[] = {
        {"42", 42},
        {"  +42\t", 42},
        {"0", 0},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", 0},
        {"-1", 0},
        {"+", 0},
        {"-", 0},
        {"", 0},
        {"1e3", 0},
        {"12a", 0},
        {"4 2", 0},
        {"\xc2\xb2", 0},
        {"4\x01", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_last_event_id(c.value), c.id) << c.value;
    // The cast picks the pointer form of the function, where null gives 0 like any unusable text.
    EXPECT_EQ(parse_last_event_id(static_cast<const std::string*>(nullptr)), 0u);
}

}  // namespace
}  // namespace gf::handlers::training
