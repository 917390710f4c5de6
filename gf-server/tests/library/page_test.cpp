/*
 * Checks the library page over HTTP as a fixed document served at one address. Each test starts
 * its own LibraryServer and compares the returned text, without running the page's script.
 */
#include "library_fixture.hpp"

namespace gf::library::test {
namespace {

TEST(LibraryPage, RendersTheConstantPageWithEveryScriptedElement) {
    LibraryServer lib;
    auto r = lib->get("/library");
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(r.body.find("<title>Library - Gleanfold</title>"), std::string::npos);
    // A leftover "{{" would mean that a template placeholder reached the browser unfilled.
    EXPECT_EQ(r.body.find("{{"), std::string::npos);
    for (const char* id : {"q", "minscore", "keptonly", "facet-domain", "facet-material", "facet-user", "facet-tag",
                           "clear", "catalog-stats", "result-count", "reload", "error", "grid", "empty", "prev",
                           "page-info", "next", "viewer", "v-title", "v-res", "v-prev", "v-next", "v-close", "v-body",
                           "v-img", "v-chips", "v-tag", "v-tag-add", "v-tags", "v-links", "toasts"}) {
        // The closing quote is part of the search text, so "v-tag" does not also match "v-tag-add"
        // or "v-tags".
        std::string attr = std::string("id=\"") + id + "\"";
        auto first = r.body.find(attr);
        EXPECT_NE(first, std::string::npos) << id;
        // When the id is missing, first is npos and first + 1 wraps to 0. The second search then
        // finds nothing either, so just the check above fails.
        EXPECT_EQ(r.body.find(attr, first + 1), std::string::npos) << id << " appears twice";
    }
    for (const char* text : {"Only images I kept", "Clear all filters", "← Newer", "Older →",
                             "placeholder=\"add a tag (e.g. marble, favourite)\"", "data-value=\"3d_render\"",
                             "data-value=\"2d_art\"", "data-value=\"photo\""})
        EXPECT_NE(r.body.find(text), std::string::npos) << text;
    // The page is the same for every request: nothing of the catalog is inserted.
    lib.add({.id = "kemono:1", .file = "a.jpg", .meta = R"({"title":"<b>x</b>"})"});
    EXPECT_EQ(lib->get("/library").body, r.body);
}

TEST(LibraryPage, ShortAddressRedirectsAndNothingElseServesThePage) {
    LibraryServer lib;
    auto m = lib->get("/m");
    // Unlike 301 or 302, a 308 keeps the request method when the client follows it.
    EXPECT_EQ(m.status, 308u);
    EXPECT_EQ(m.header("location"), "/library");
    EXPECT_TRUE(m.body.empty());
    EXPECT_EQ(lib->get("/library/").status, 404u);
    // The path is known and just the method is wrong, hence 405 and not 404.
    EXPECT_EQ(lib->post("/library", "").status, 405u);
}

}  // namespace
}  // namespace gf::library::test
