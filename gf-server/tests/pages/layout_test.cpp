/*
 * Renders the embedded page templates and compares the HTML with the embedded layout, then checks
 * the escaping of inserted text and the reply for a page that has no template. The comparison test
 * takes both sides from the build: page_names lists the templates, and layout_parts cuts the
 * layout into the literal pieces that must surround a page's own markup. A new template is
 * therefore covered without an edit here. The head, banner and navigation tests instead spell out
 * literal strings, so a change of that markup has to be made in both places.
 */
#include "pages/embedded.hpp"
#include "pages/html_escape.hpp"
#include "pages/render.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

using gf::pages::embedded_file;
using gf::pages::html_escape;
using gf::pages::render_page;
using gf::pages::try_render_page;

// Every page template of the build: templates/<name>.html that is neither
// the layout nor a head block.
std::vector<std::string> page_names() {
    std::vector<std::string> out;
    for (const auto& f : gf::pages::embedded_files()) {
        std::string_view n = f.name;
        // The head blocks need their own exclusion because ".head.html" also ends with ".html".
        if (!n.starts_with("templates/") || !n.ends_with(".html") || n.ends_with(".head.html")) continue;
        // The counts are the lengths of "templates/" and ".html", so "templates/curate.html"
        // becomes "curate", the form try_render_page takes.
        n.remove_prefix(10);
        n.remove_suffix(5);
        if (n != "base") out.emplace_back(n);
    }
    return out;
}

// The layout's literal text between its three slots.
struct Layout {
    // Each piece runs from the end of one slot to the start of the next: before_head is the text
    // between the title and head slots, before_content the text between the head and content
    // slots.
    std::string before_title, before_head, before_content, after_content;
};

// Throws when the layout or a slot is missing, since the fatal gtest assertions can only be used
// in functions that return void.
Layout layout_parts() {
    auto base = embedded_file("templates/base.html");
    if (!base) throw std::runtime_error("no layout");
    std::string text(*base);
    // The slots have to stand in the order title, head, content, because the lengths below are
    // differences between neighbouring positions.
    auto t = text.find("{{title}}"), h = text.find("{{{head}}}"), c = text.find("{{{content}}}");
    if (t == std::string::npos || h == std::string::npos || c == std::string::npos) throw std::runtime_error("slots");
    // The asset addresses carry the build's version.
    auto versioned = [](std::string s) {
        const std::string slot = "{{asset_v}}";
        // The search resumes at the start of the inserted version, so the loop ends because the
        // version does not itself contain the slot text.
        for (auto at = s.find(slot); at != std::string::npos; at = s.find(slot, at)) s.replace(at, slot.size(), gf::pages::asset_version());
        return s;
    };
    // The text is cut first and versioned piece by piece: replacing the 11 characters of a version
    // slot with a longer value would shift t, h and c. The 9, 10 and 13 are the lengths of the
    // title, head and content slots.
    return {versioned(text.substr(0, t)), versioned(text.substr(t + 9, h - t - 9)),
            versioned(text.substr(h + 10, c - h - 10)), versioned(text.substr(c + 13))};
}

// Gives the text from the opening nav tag up to, but not including, the closing one, or an empty
// string when either is missing.
std::string nav_block(const std::string& page) {
    auto start = page.find("<nav id=\"main-nav\"");
    auto end = page.find("</nav>", start);
    if (start == std::string::npos || end == std::string::npos) return {};
    return page.substr(start, end - start);
}

TEST(Layout, EveryPageTemplateRendersInsideTheSameLayout) {
    const auto names = page_names();
    ASSERT_FALSE(names.empty());
    const Layout parts = layout_parts();
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        // The ampersand makes the title differ from its escaped form: "curate & co" has to appear
        // as "curate &amp; co", so a title inserted raw fails the comparison.
        const std::string title = name + " & co - Gleanfold";
        auto page = try_render_page(name, title);
        ASSERT_TRUE(page) << page.error();
        const std::string opening = parts.before_title + html_escape(title) + parts.before_head;
        EXPECT_TRUE(page->starts_with(opening));
        EXPECT_TRUE(page->ends_with(parts.after_content));
        // The page's own head block has no fixed length, so this piece is searched for rather than
        // expected at an offset. Starting after the opening keeps a match inside the opening from
        // counting.
        EXPECT_NE(page->find(parts.before_content, opening.size()), std::string::npos);
        // Strictly greater, so a page that fills neither its head slot nor its content slot fails.
        EXPECT_GT(page->size(), opening.size() + parts.before_content.size() + parts.after_content.size());
    }
}

TEST(Layout, HeadHoldsTheSharedEntriesInOrderBeforeThePageHead) {
    auto page = try_render_page("curate", "Scrape - Gleanfold");
    ASSERT_TRUE(page) << page.error();
    const std::string v(gf::pages::asset_version());
    // With an empty version the strings below would still match a page whose addresses end in a
    // bare "?v=".
    ASSERT_EQ(v.size(), 16u);
    const std::vector<std::string> in_order = {
        "<html lang=\"en\">",
        "<meta charset=\"utf-8\">",
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
        "<title>Scrape - Gleanfold</title>",
        "<meta name=\"color-scheme\" content=\"dark\">",
        "<meta name=\"theme-color\" content=\"#0c0d10\">",
        "<link rel=\"icon\" href=\"/assets/icon.svg\" type=\"image/svg+xml\">",
        "<link rel=\"manifest\" href=\"/assets/manifest.webmanifest\">",
        "<link rel=\"stylesheet\" href=\"/assets/style.css?v=" + v + "\">",
        "<script src=\"/assets/safety.js?v=" + v + "\"></script>",  // before any page script
        "<link rel=\"stylesheet\" href=\"/assets/curate.css?v=" + v + "\">",  // the page's own head block
        "</head>",
        "<nav id=\"main-nav\"",
        "<script src=\"/assets/nav.js?v=" + v + "\"></script>",
        "<main class=\"container\">",
        "id=\"curator\"",
        "<script type=\"module\" src=\"/assets/curate.js?v=" + v + "\"></script>",
    };
    std::size_t at = 0;
    for (const auto& piece : in_order) {
        // Each search starts where the previous match ended, so finding every piece also proves
        // their order. Other markup may stand between two pieces.
        auto found = page->find(piece, at);
        ASSERT_NE(found, std::string::npos) << piece;
        at = found + piece.size();
    }
    // The ordered search accepts any text before its first piece, so the doctype is checked
    // separately as the very start of the page.
    EXPECT_TRUE(page->starts_with("<!doctype html>"));
}

TEST(Layout, SafetyNetShowsOneAlertBannerWithTheFixedText) {
    // The layout's first script, classic and synchronous: it runs before any module.
    auto script = embedded_file("assets/safety.js");
    ASSERT_TRUE(script);
    // The script is compared as source text and never run, so even a change of quote style or of a
    // variable name in these fragments fails the test.
    const std::string head(*script);
    EXPECT_NE(head.find("'⚠ A script error broke part of this page — some controls may not work. '"), std::string::npos);
    EXPECT_NE(head.find("'Open the browser console (F12) for details: '"), std::string::npos);
    EXPECT_NE(head.find("|| 'script error'"), std::string::npos);
    EXPECT_NE(head.find("setAttribute('role', 'alert')"), std::string::npos);
    EXPECT_NE(head.find("background:#b00020"), std::string::npos);
    EXPECT_NE(head.find("if (shown) return;"), std::string::npos);
    EXPECT_NE(head.find("DOMContentLoaded"), std::string::npos);
}

TEST(Layout, NavigationLinksComeInTheFixedOrder) {
    auto nav = nav_block(render_page("curate", "x"));
    ASSERT_FALSE(nav.empty());
    struct Link {
        std::string cls, href, title, text;
    };
    const std::vector<Link> expected = {
        {"brand", "/", "Gleanfold home", "Gleanfold"},
        {"", "/", "Search kemono, pixiv and DeviantArt at once and download what you find", "Scrape"},
        {"", "/library", "Everything you have downloaded, searchable offline", "Library"},
        {"", "/filter", "Scrape with automatic AI scoring that keeps only matching images", "AI Filter"},
        {"", "/triage", "Hand-label images to teach the AI Filter", "Label"},
        {"", "/train", "Retrain the AI Filter from your labels", "Train"},
        {"nav-end", "/settings", "Config, folders, quit", "Settings"},
    };
    // A link without a class leaves the first group unmatched, which converts to the empty string
    // used in the expected list. The attributes must come in the order class, href, title, and the
    // text may hold no nested tag; a link written otherwise is not found and shows up in the
    // count. The raw string has its own delimiter because the pattern contains a parenthesis
    // followed by a quote.
    const std::regex link(R"re(<a (?:class="([^"]*)" )?href="([^"]*)" title="([^"]*)">([^<]*)</a>)re");
    std::vector<Link> found;
    for (std::sregex_iterator it(nav.begin(), nav.end(), link), end; it != end; ++it)
        found.push_back({(*it)[1], (*it)[2], (*it)[3], (*it)[4]});
    // Has to be fatal, since the loop indexes both lists by the expected size.
    ASSERT_EQ(found.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].text);
        EXPECT_EQ(found[i].cls, expected[i].cls);
        EXPECT_EQ(found[i].href, expected[i].href);
        EXPECT_EQ(found[i].title, expected[i].title);
        EXPECT_EQ(found[i].text, expected[i].text);
    }
    // The separator sits between Library and AI Filter, hidden from screen readers.
    auto sep = nav.find("<span class=\"nav-sep\" aria-hidden=\"true\"></span>");
    ASSERT_NE(sep, std::string::npos);
    EXPECT_LT(nav.find(">Library</a>"), sep);
    EXPECT_GT(nav.find(">AI Filter</a>"), sep);
}

TEST(Render, InsertedValuesAreEscapedWithTheFiveEntities) {
    EXPECT_EQ(html_escape(R"(a&b<c>"d"'e')"), "a&amp;b&lt;c&gt;&quot;d&quot;&#x27;e&#x27;");
    // Characters outside ASCII pass through as they are; they are not turned into numeric
    // entities.
    EXPECT_EQ(html_escape("plain ✓ text"), "plain ✓ text");
    auto page = render_page("curate", R"(<x> & "y" 'z')");
    EXPECT_NE(page.find("<title>&lt;x&gt; &amp; &quot;y&quot; &#x27;z&#x27;</title>"), std::string::npos);
}

// The same failure is seen through three calls: try_render_page returns an error that names the
// page, render_page turns it into readable text, and page_reply still answers with status 200, so
// the status does not tell a caller that the template was missing.
TEST(Render, AnUnknownPageIsAnErrorNotAnException) {
    auto page = try_render_page("no-such-page", "x");
    ASSERT_FALSE(page);
    EXPECT_NE(page.error().find("no-such-page"), std::string::npos);
    EXPECT_TRUE(render_page("no-such-page", "x").starts_with("Template error: "));
    auto reply = gf::pages::page_reply("no-such-page", "x");
    EXPECT_EQ(reply.status, 200u);
}

TEST(Render, TheTemplateErrorIsEscapedLikeAnyInsertedText) {
    // The page name becomes part of the error text, so its angle brackets and ampersand must come
    // out as entities, while the "=" and the parentheses stay as they are.
    EXPECT_EQ(render_page("<img src=x onerror=alert(1)>&", "x"),
              "Template error: no template &lt;img src=x onerror=alert(1)&gt;&amp;.html");
}

}  // namespace
