/*
 * Checks how request bodies, query strings and header names are turned into typed values, and
 * which status and text a refusal carries. `BulkBody` and `ProbeQuery` each decode themselves
 * through a static function that returns either the record or an error text; the readers called by
 * the two handlers wrap that text into a finished error response. The table tests send each case
 * through a server and compare the reply, so they cover decoding and wrapping together. The number
 * and header-name tests call the library functions directly.
 */
#include "serve_fixture.hpp"

#include "http/extract.hpp"
#include "http/guard.hpp"
#include "http/json_fields.hpp"
#include "support/http_client_test.hpp"

#include <gtest/gtest.h>

namespace {

namespace http = gf::http;
using gf::test::http_request;

// `files` is required, while `label` may be missing or null; both of those leave it empty, and the
// handler then prints `-`.
struct BulkBody {
    std::vector<std::string> files;
    std::optional<std::string> label;

    static std::expected<BulkBody, std::string> from_json(const boost::json::value& v) {
        // The name passed here ends up in the refusal: a body of `5` answers `expected struct
        // BulkBody`.
        auto o = http::json_fields::object(v, "struct BulkBody");
        if (!o) return std::unexpected(o.error());
        // Fields are read in turn and the first failure returns, so a body with several faults
        // reports just one of them. In `**o` the first star opens the expected result and the
        // second reaches the object it refers to.
        auto files = http::json_fields::text_list(**o, "files");
        if (!files) return std::unexpected(files.error());
        auto label = http::json_fields::optional_text(**o, "label");
        if (!label) return std::unexpected(label.error());
        return BulkBody{std::move(*files), std::move(*label)};
    }
};

struct ProbeQuery {
    std::optional<std::string> url;
    std::optional<std::uint32_t> limit;
    std::optional<bool> all;

    // Each reader yields an expected that holds an optional. An absent field is a success with an
    // empty optional, and the single star in the return line strips only the expected layer, so
    // absence stays visible in the record.
    static std::expected<ProbeQuery, std::string> from_query(const http::QueryFields& q) {
        auto url = q.optional_text("url");
        if (!url) return std::unexpected(url.error());
        auto limit = q.optional_number<std::uint32_t>("limit");
        if (!limit) return std::unexpected(limit.error());
        auto all = q.optional_bool("all");
        if (!all) return std::unexpected(all.error());
        return ProbeQuery{*url, *limit, *all};
    }
};

boost::asio::awaitable<http::Response> bulk(http::Request& req) {
    auto body = co_await http::read_json<BulkBody>(req);
    // The error side is already a complete response with status and text, so the handler passes it
    // on unchanged.
    if (!body) co_return std::move(body.error());
    co_return http::text_reply(200, std::to_string(body->files.size()) + " " + body->label.value_or("-"));
}

boost::asio::awaitable<http::Response> probe(http::Request& req) {
    auto q = http::read_query<ProbeQuery>(req);
    if (!q) co_return std::move(q.error());
    // `-` marks an absent field, which keeps it apart from one that is present but empty: `/probe`
    // gives `-|-|-`, while `url=` gives `|-|-`.
    co_return http::text_reply(200, q->url.value_or("-") + "|" + (q->limit ? std::to_string(*q->limit) : "-") + "|" +
                                        (q->all ? (*q->all ? "true" : "false") : "-"));
}

http::Router extract_router() {
    http::Router r;
    r.post("/bulk", bulk);
    r.get("/probe", probe);
    r.layer(http::guard);
    return r;
}

TEST(JsonBody, ContentTypeSyntaxAndShapeAreRefusedWithTheirTexts) {
    gf::test::TestServer server(extract_router());
    struct Case {
        std::string content_type, body;
        unsigned status;
        std::string text;  // whole body, or its beginning when it ends with "…"
    };
    const Case cases[] = {
        {"application/json", R"({"files":["a","b"],"label":"normal"})", 200, "2 normal"},
        {"application/json; charset=utf-8", R"({"files":[]})", 200, "0 -"},
        {"application/vnd.api+json", R"({"files":["a"],"label":null})", 200, "1 -"},
        {"Application/JSON", R"({"files":["a"]})", 200, "1 -"},
        {"text/plain", R"({"files":[]})", 415, "Expected request with `Content-Type: application/json`"},
        {"", R"({"files":[]})", 415, "Expected request with `Content-Type: application/json`"},
        {"application/jsonx", R"({"files":[]})", 415, "Expected request with `Content-Type: application/json`"},
        {"application/json", R"({"files":["a")", 400, "Failed to parse the request body as JSON: …"},
        {"application/json", R"({"files":[]} x)", 400, "Failed to parse the request body as JSON: …"},
        {"application/json", "", 400, "Failed to parse the request body as JSON: …"},
        {"application/json", "5", 422,
         "Failed to deserialize the JSON body into the target type: invalid type: integer `5`, expected struct BulkBody"},
        {"application/json", R"({"label":"x"})", 422,
         "Failed to deserialize the JSON body into the target type: missing field `files`"},
        {"application/json", R"({"files":[1]})", 422,
         "Failed to deserialize the JSON body into the target type: invalid type: integer `1`, expected a string"},
        // A record key may not repeat; a key the record does not read may,
        // and so may a record key inside a nested object.
        {"application/json", R"({"files":["a"],"label":"x","files":["b"]})", 422,
         "Failed to deserialize the JSON body into the target type: duplicate field `files`"},
        {"application/json", R"({"files":["a"],"label":null,"label":"y"})", 422,
         "Failed to deserialize the JSON body into the target type: duplicate field `label`"},
        {"application/json", R"({"files":["a"],"extra":1,"extra":{"files":2,"files":3}})", 200, "1 -"},
        {"application/json", R"({"files":["a"],"l\u0061bel":"x","label":"y"})", 422,
         "Failed to deserialize the JSON body into the target type: duplicate field `label`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content_type + " " + c.body);
        gf::test::HttpRequestSpec spec{.method = "POST", .target = "/bulk", .body = c.body};
        // An empty content type in the table means that the header is left out, not sent blank.
        if (!c.content_type.empty()) spec.headers = {{"Content-Type", c.content_type}};
        // States the zero length outright, so that the empty body reaches the JSON parser as an
        // empty text and gets its 400.
        if (c.body.empty()) spec.headers.push_back({"Content-Length", "0"});
        auto reply = http_request(server.port(), spec);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        if (c.text.ends_with("…")) {
            // The ellipsis takes three bytes in UTF-8, hence the 3 cut off before comparing the
            // beginning.
            EXPECT_TRUE(reply->body.starts_with(c.text.substr(0, c.text.size() - 3))) << reply->body;
        } else {
            EXPECT_EQ(reply->body, c.text);
        }
        if (c.status != 200) { EXPECT_EQ(reply->header("content-type"), "text/plain; charset=utf-8"); }
    }
}

// A body's number is the double its text names (Boost.JSON's own reading can
// be a unit in the last place off for long digit runs); refusals keep the
// texts of Boost.JSON's own parser.
TEST(JsonBody, NumbersAreTheNearestDoublesAndRefusalsKeepTheirTexts) {
    struct Number {
        std::string body;
        double value;  // of the last element
    };
    // The last element must be stored as a double, since `as_double` does not convert integers.
    // The first row has no fraction but is far beyond 64 bits, so it becomes a double as well;
    // `1e-400` is below the smallest double and reads as zero.
    const Number numbers[] = {
        {"[18464744073709551615775808]", 1.8464744073709551e25},
        {"[1,783.87749700357864419]", 783.8774970035787},
        {"[-709.3089712080544031041]", -709.3089712080545},
        {"[0.1]", 0.1},
        {"[1e-400]", 0.0},
    };
    for (const auto& c : numbers) {
        auto v = http::json_fields::parse_body(c.body);
        ASSERT_TRUE(v) << c.body;
        EXPECT_EQ(v->as_array().back().as_double(), c.value) << c.body;
    }
    // The expected outcome is not written down: Boost.JSON's own parser judges each body, and
    // `parse_body` must agree on acceptance and begin its error with the same message.
    for (std::string body : {"", "{", R"({"files":["a")", R"({"files":[]} x)", "[1,]", "nul", "\"\xff\"", "[1e999]"}) {
        boost::json::parse_options opts;
        opts.max_depth = 128;
        boost::json::stream_parser reference({}, opts);
        boost::system::error_code ec;
        reference.write(body.data(), body.size(), ec);
        // `write` accepts an unfinished text such as `{` because more could follow; only `finish`
        // reports it as incomplete. It is skipped after a failure so that the first error is kept.
        if (!ec) reference.finish(ec);
        auto v = http::json_fields::parse_body(body);
        // Stops the test on a disagreement, so `error()` below is read only when there is an
        // error.
        ASSERT_EQ(v.has_value(), !ec) << body;
        if (ec) {
            EXPECT_TRUE(v.error().starts_with(ec.message() + " at line 1 column ")) << v.error();
        }
    }
}

TEST(TypedQuery, DecodesFieldsAndRefusesWhatDoesNotFit) {
    gf::test::TestServer server(extract_router());
    struct Case {
        std::string target;
        unsigned status;
        std::string body;
    };
    const std::string prefix = "Failed to deserialize query string: ";
    // A bare `+` in a query decodes to a space, so `limit=+7` is refused as ` 7`, whereas `%2B7`
    // arrives as `+7` and is a valid number. Empty pairs between ampersands are skipped, and an
    // unread key such as `other` may repeat. 4294967296 is one more than a 32-bit unsigned field
    // can hold.
    const Case cases[] = {
        {"/probe", 200, "-|-|-"},
        {"/probe?url=https%3A%2F%2Fx.example%2Fa+b&other=1&other=2", 200, "https://x.example/a b|-|-"},
        {"/probe?limit=%2B7&all=true", 200, "-|7|true"},
        {"/probe?limit=+7", 400, prefix + "invalid digit found in string"},
        {"/probe?&&url=&", 200, "|-|-"},
        {"/probe?url=a&url=b", 400, prefix + "duplicate field `url`"},
        {"/probe?limit=abc", 400, prefix + "invalid digit found in string"},
        {"/probe?limit=-1", 400, prefix + "invalid digit found in string"},
        {"/probe?limit=", 400, prefix + "cannot parse integer from empty string"},
        {"/probe?limit=4294967296", 400, prefix + "number too large to fit in target type"},
        {"/probe?all=1", 400, prefix + "provided string was not `true` or `false`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto reply = http_request(server.port(), {.target = c.target});
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->body, c.body);
    }
}

TEST(TypedQuery, NumberReadersFollowTheDecimalForms) {
    struct Case {
        std::string text;
        bool ok;
        double value;
    };
    // Digits may be missing on one side of the point, but an exponent needs its own, and
    // hexadecimal or a trailing space is refused.
    const Case floats[] = {{"0.5", true, 0.5},   {"-2", true, -2},     {"+1e3", true, 1000}, {".5", true, 0.5},
                           {"5.", true, 5},      {"1e", false, 0},     {"abc", false, 0},    {"", false, 0},
                           {"0x10", false, 0},   {"1.5 ", false, 0}};
    for (const auto& c : floats) {
        SCOPED_TRACE(c.text);
        auto v = http::parse_float(c.text);
        ASSERT_EQ(v.has_value(), c.ok);
        if (c.ok) { EXPECT_DOUBLE_EQ(*v, c.value); }
    }
    EXPECT_TRUE(std::isinf(*http::parse_float("INF")));
    EXPECT_TRUE(std::isnan(*http::parse_float("NaN")));
    // Each limit is tested together with its neighbour just outside. The lowest signed value is
    // the delicate one: its magnitude is one more than `INT64_MAX`, so it cannot be read as a
    // positive number and then negated.
    EXPECT_EQ(*http::parse_signed("-9223372036854775808", INT64_MIN, INT64_MAX), INT64_MIN);
    EXPECT_FALSE(http::parse_signed("-9223372036854775809", INT64_MIN, INT64_MAX));
    EXPECT_EQ(*http::parse_unsigned("18446744073709551615", UINT64_MAX), UINT64_MAX);
    EXPECT_FALSE(http::parse_unsigned("18446744073709551616", UINT64_MAX));
}

}  // namespace

namespace {

// Letter case is a difference of 0x20, but so is `^` (0x5E) against `~` (0x7E), or `[` (0x5B)
// against `{` (0x7B). A comparison that merely masks that bit would wrongly treat those as equal.
TEST(HeaderNames, MatchAcrossLetterCaseOnly) {
    struct Case {
        std::string_view a, b;
        bool same;
    };
    // Bytes one case bit apart that are not letters stay different.
    const Case cases[] = {
        {"Content-Type", "content-type", true}, {"HOST", "host", true},       {"x-a^b", "X-A~B", false},
        {"a[b", "A{b", false},                  {"a@", "a`", false},          {"x_y", "x\x7fy", false},
        {"", "", true},                         {"host", "hosts", false},     {"Etag", "ETag", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
        EXPECT_EQ(http::iequals(c.a, c.b), c.same);
        http::Headers h;
        h.add(std::string(c.a), "v");
        // Lookup in a header collection must follow the same rule as the plain comparison.
        EXPECT_EQ(h.contains(c.b), c.same);
    }
}

}  // namespace
