/*
 * Checks the labelling page from both sides: the HTML, as served or rendered directly, and the
 * script embedded in the program. The ids the script looks up are gathered from its source and
 * searched for in the HTML, so renaming an element on one side only fails here. Other tests cover
 * path escaping, the redirect to the cache dataset, refused methods and, where node is installed,
 * the script's syntax.
 */
#include "labelling_server.hpp"

#include "handlers/label/triage.hpp"
#include "pages/embedded.hpp"
#include "pages/render.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>

namespace gf::labelling::test {
namespace {

// Every element the page script looks up by id.
std::set<std::string> ids_used_by_script(const std::string& script) {
    // Finds only calls of the form $('some-id') with a literal in single quotes; an id in double
    // quotes or put together at run time goes unchecked. The set drops repeats.
    std::set<std::string> ids;
    std::regex call(R"(\$\('([A-Za-z0-9_-]+)'\))");
    for (auto it = std::sregex_iterator(script.begin(), script.end(), call); it != std::sregex_iterator(); ++it)
        ids.insert((*it)[1]);
    return ids;
}

TEST(TriagePage, RendersThePageWithItsAssetsAndEveryElementTheScriptUses) {
    LabellingServer s;
    auto reply = s.get("/triage");
    ASSERT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header("content-type"), "text/html; charset=utf-8");
    const std::string& html = reply.body;
    EXPECT_NE(html.find("<title>Label - Gleanfold</title>"), std::string::npos);
    const std::string v(pages::asset_version());
    EXPECT_NE(html.find(R"(<link rel="stylesheet" href="/assets/triage.css?v=)" + v + "\">"), std::string::npos);
    EXPECT_NE(html.find(R"(<script type="module" src="/assets/triage.js?v=)" + v + "\"></script>"), std::string::npos);
    // The page's own stylesheet has to come after the shared one, because of two equally specific
    // rules the later wins.
    EXPECT_LT(html.find("/assets/style.css"), html.find("/assets/triage.css"));

    // The page's modules: triage.js and its triage-*.js parts.
    std::string script;
    for (const auto& f : pages::embedded_files())
        if (f.name == "assets/triage.js" || (f.name.starts_with("assets/triage-") && f.name.ends_with(".js")))
            script += f.bytes;
    ASSERT_FALSE(script.empty());
    auto ids = ids_used_by_script(script);
    // Without this floor, a changed lookup style would leave the set empty and the loop below
    // would pass without checking anything.
    EXPECT_GT(ids.size(), 40u);
    for (const auto& id : ids) EXPECT_NE(html.find("id=\"" + id + "\""), std::string::npos) << id;
    for (const char* key : {"untagged", "petrified", "partial", "normal", "all"})
        EXPECT_NE(html.find(std::string("class=\"tab\" role=\"tab\" data-key=\"") + key + "\""), std::string::npos)
            << key;
}

TEST(TriagePage, ShowsTheLabelsFilePathEscaped) {
    LabellingOptions opts;
    // The name becomes a real folder on disk, and it holds two characters that HTML must escape.
    opts.home_name = "a&b<c";
    LabellingServer s(opts);
    auto html = s.get("/triage").body;
    // The escaped name is used only to build the expected text; no such folder exists.
    std::string shown = (s.dir.path() / "a&amp;b&lt;c" / "labels.jsonl").string();
    EXPECT_NE(html.find("Labels are saved to <code>" + shown + "</code>"), std::string::npos) << html;
    EXPECT_EQ(html.find("a&b<c"), std::string::npos);
}

TEST(TriagePage, ShowsAPathThatIsNotUtf8WithReplacementCharacters) {
    // 0xFF is not valid UTF-8, and EF BF BD below is the encoded replacement character U+FFFD.
    // Rendering directly needs no folder of that name.
    auto page = handlers::render_triage_page(fs::path("/tmp/bad\xff/labels.jsonl"));
    ASSERT_TRUE(page) << page.error();
    EXPECT_NE(page->find("/tmp/bad\xEF\xBF\xBD/labels.jsonl"), std::string::npos);
}

TEST(TriagePage, LabelRedirectsToTheCacheDataset) {
    LabellingServer s;
    auto reply = s.get("/label");
    EXPECT_EQ(reply.status, 303u);
    // The colons stay percent-encoded in the redirect, the same form the listing requests use.
    EXPECT_EQ(reply.header("location"), "/triage?dataset=%3A%3Acache");
    EXPECT_TRUE(reply.body.empty());
}

TEST(TriagePage, WrongMethodsAreRefused) {
    LabellingServer s;
    gf::test::HttpRequestSpec spec;
    spec.method = "GET";
    spec.target = "/label/bulk";
    auto get_bulk = s.request(spec);
    EXPECT_EQ(get_bulk.status, 405u);
    // A 405 reply names the methods that would work in its Allow header.
    EXPECT_EQ(get_bulk.header("allow"), "POST");
    auto post_scored = s.post_json("/label/scored?dataset=x", "{}");
    EXPECT_EQ(post_scored.status, 405u);
}

TEST(TriageScript, ParsesWithoutSyntaxErrors) {
    const fs::path node = "/usr/bin/node";
    if (!fs::exists(node)) GTEST_SKIP() << "node is not installed";
    auto script = pages::embedded_file("assets/triage.js");
    ASSERT_TRUE(script);
    gf::test::TempDir d("gf-triage-js");
    fs::path file = d / "triage.js";
    gf::test::write_file(file, *script);
    // --check parses without running, so the page's browser objects are not needed, and the module
    // type allows import statements. 2>&1 puts node's error messages into the pipe, which carries
    // standard output only.
    std::string command = node.string() + " --input-type=module --check < " + file.string() + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
    // Called after the output is read to its end, so node can't stall on a full pipe while we wait
    // for it.
    int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << output;
}

}  // namespace
}  // namespace gf::labelling::test
