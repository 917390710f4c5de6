/*
 * Sends dork queries to `/curate/parse` on a test server and checks the plan that comes back.
 * Accepted queries are compared field by field after parsing the JSON, while refused ones are
 * mostly compared as whole bodies, which also fixes their key order. Expected warnings are spelled
 * out in full, so a change of wording on the server must be repeated here.
 */
#include "curate_server.hpp"

namespace gf::handlers::test {
namespace {

namespace json = boost::json;

// Gives the expected lists the same type as the parsed reply, so the two compare directly and in
// order.
json::array texts(std::initializer_list<const char*> items) {
    json::array a;
    for (const char* s : items) a.emplace_back(s);
    return a;
}

TEST(QueryPreview, PlansBranchesPushableTagsAndWarnings) {
    CurateServer server;
    struct Case {
        std::string query;  // raw, as sent
        json::array branches;
        json::array pushable;
        json::array warnings;
        std::uint64_t dropped = 0;
    };
    // `sort:popular` appears in the branch text but is not among the locally matched terms, since
    // it goes into the plan as a sort order.
    const std::string a_warning =
        "branch `statue genshin sort:popular`: these APIs accept one tag per query, so only `statue` is sent to the "
        "server; `genshin` are then matched locally against each item's own tags + title. That works for real tags "
        "(e.g. `statue genshin`), but a term that isn't an actual tag on the source may still narrow results "
        "sharply.";
    const std::string c_empty =
        "branch `` pushes no filter (a NOT-only OR arm scans the whole feed) \u2014 dropped. Did you mean to AND it, "
        "e.g. `\u2026 -photo` instead of `\u2026 | -photo`?";
    // `a | -photo` loses its NOT-only arm with a warning and leaves one branch. `-photo` alone has
    // no OR, so it scans unfiltered without a warning. `-a | -b` loses both arms, warns twice and
    // ends as one unfiltered branch. Equal arms in `a | a` merge. The rows with an OR expect no
    // pushable tags; the other lists are sorted, not in query order. The repeated `dork` row shows
    // that the first value is used.
    const Case cases[] = {
        {"dork=statue+genshin+sort%3Apopular", texts({"source:default tag:statue sort:popular"}),
         texts({"genshin", "sort:popular", "statue"}), json::array{json::string(a_warning)}},
        {"dork=a+%7C+-photo", texts({"source:default tag:a"}), texts({}), json::array{json::string(c_empty)}},
        {"dork=-photo", texts({"source:default (unfiltered)"}), texts({}), texts({})},
        {"dork=a+%7C+a", texts({"source:default tag:a"}), texts({}), texts({})},
        {"dork=-a+%7C+-b", texts({"source:default (unfiltered)"}), texts({}),
         json::array{json::string(c_empty), json::string(c_empty)}},
        {"dork=a+b+c&dork=ignored", texts({"source:default tag:a"}), texts({"a", "b", "c"}),
         json::array{json::string(
             "branch `a b c`: these APIs accept one tag per query, so only `a` is sent to the server; "
             "`b`, `c` are then matched locally against each item's own tags + title. That works for real tags "
             "(e.g. `statue genshin`), but a term that isn't an actual tag on the source may still narrow results "
             "sharply.")}},
        {"dork=source%3Anosuch+cat", texts({"source:nosuch tag:cat"}), texts({"cat", "source:nosuch"}),
         texts({"unknown source `nosuch` \u2014 available: kemono"})},
    };
    for (const auto& c : cases) {
        auto reply = server.get("/curate/parse?" + c.query);
        // A failed status ends the test here, before the body is read as a plan.
        ASSERT_EQ(reply.status, 200u) << c.query << ": " << reply.body;
        EXPECT_EQ(reply.header("content-type"), "application/json");
        auto v = json::parse(reply.body).as_object();
        EXPECT_EQ(v.at("ok"), true);
        EXPECT_EQ(v.at("branches"), c.branches) << c.query << ": " << reply.body;
        EXPECT_EQ(v.at("branch_count"), c.branches.size()) << c.query;
        EXPECT_EQ(v.at("pushable_tags"), c.pushable) << c.query << ": " << reply.body;
        EXPECT_EQ(v.at("warnings"), c.warnings) << c.query << ": " << reply.body;
        EXPECT_EQ(v.at("dropped_branches"), c.dropped) << c.query;
    }
    // Keys on the wire in ascending order.
    auto body = server.get("/curate/parse?dork=cat").body;
    // Comparing parsed objects ignores key order, so only the raw text can show it.
    EXPECT_TRUE(body.starts_with("{\"branch_count\":1,\"branches\":")) << body;
}

// An absent or empty parameter answers 422 before any parsing. `dork=+` decodes to a single blank,
// which is not empty, so it gets as far as the dork parser and answers 400. An escaped key is not
// recognised and counts as missing.
TEST(QueryPreview, MissingOrBadQueriesAnswerErrorObjects) {
    CurateServer server;
    struct Case {
        std::string target;
        unsigned status;
        std::string body;
    };
    const std::string missing = R"({"code":"DORK_MISSING","error":"missing `dork` param","ok":false})";
    const Case cases[] = {
        {"/curate/parse", 422, missing},
        {"/curate/parse?dork=", 422, missing},
        {"/curate/parse?other=1", 422, missing},
        {"/curate/parse?%64ork=cat", 422, missing},
        {"/curate/parse?dork=+", 400, R"({"code":"DORK_PARSE","error":"empty query","ok":false})"},
    };
    for (const auto& c : cases) {
        auto reply = server.get(c.target);
        EXPECT_EQ(reply.status, c.status) << c.target;
        EXPECT_EQ(reply.body, c.body) << c.target;
    }
    // `(cat` never closes its parenthesis. Only the status and code are compared, leaving the
    // parser's message free to change.
    auto unclosed = server.get("/curate/parse?dork=%28cat");
    EXPECT_EQ(unclosed.status, 400u);
    EXPECT_EQ(json::parse(unclosed.body).at("code"), "DORK_PARSE");
}

}  // namespace
}  // namespace gf::handlers::test
