/*
 * Checks the curator pages for scraping and for AI filtering, both by rendering them directly and
 * by requesting their addresses. The mode is written into the shell's class and data-mode, where
 * the stylesheet and the script pick it up, and it also selects wording, starting values and a few
 * blocks. Since that arrangement spans several assets, the embedded stylesheet and state script
 * are searched as well.
 */
#include "page_server.hpp"

#include "handlers/curator/pages.hpp"
#include "pages/embedded.hpp"
#include "pages/render.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using gf::handlers::render_curate_page;
using gf::pages::test::PageServer;

// A plain substring search without HTML parsing, so a piece must match the markup's attribute
// order, spacing and line breaks.
bool has(const std::string& page, const std::string& piece) { return page.find(piece) != std::string::npos; }

TEST(CuratePages, RootAndFilterAnswerTheirPageWithTheChrome) {
    PageServer server;
    struct Case {
        std::string target, title, shell;
    };
    // The address decides the mode: "/" renders general and "/filter" renders vuzaviz.
    for (const Case& c : {Case{"/", "Scrape - Gleanfold", "mode-general"},
                          Case{"/filter", "AI Filter - Gleanfold", "mode-vuzaviz"}}) {
        SCOPED_TRACE(c.target);
        auto r = server.get(c.target);
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
        EXPECT_TRUE(has(r.body, "<title>" + c.title + "</title>"));
        EXPECT_TRUE(has(r.body, "<nav id=\"main-nav\""));
        // Stops at "?v=" because the version that follows is not fixed.
        EXPECT_TRUE(has(r.body, "href=\"/assets/style.css?v="));
        EXPECT_TRUE(has(r.body, "class=\"curator-shell " + c.shell + "\""));
        // Matching the very end shows that the page was neither cut short nor followed by further
        // output.
        EXPECT_TRUE(r.body.ends_with("</html>\n"));
    }
}

TEST(CuratePages, ModesDifferOnlyWhereTheScreenDoes) {
    const std::string general = render_curate_page("general");
    const std::string scoring = render_curate_page("vuzaviz");
    // A mode other than the two known ones is carried into the shell as given, while the title is
    // that of the filter page.
    const std::string other = render_curate_page("other");

    // The page's module reads the mode from the shell.
    EXPECT_TRUE(has(general, "id=\"curator\" data-mode=\"general\""));
    EXPECT_TRUE(has(scoring, "id=\"curator\" data-mode=\"vuzaviz\""));
    EXPECT_TRUE(has(other, "id=\"curator\" data-mode=\"other\""));
    EXPECT_TRUE(has(other, "class=\"curator-shell mode-other\""));
    EXPECT_TRUE(has(other, "<title>AI Filter - Gleanfold</title>"));

    EXPECT_TRUE(has(general, ">Min score</label>"));
    EXPECT_TRUE(has(scoring, ">Vuzaviz score ≥</label>"));
    // The general page keeps the threshold control but starts it at 0, which keeps everything. Its
    // ai-only class lets the stylesheet hide it in that mode.
    EXPECT_TRUE(has(general, "id=\"vuzaviz_threshold\" class=\"ai-only\" value=\"0\""));
    EXPECT_TRUE(has(scoring, "id=\"vuzaviz_threshold\" class=\"ai-only\" value=\"0.70\""));
    EXPECT_TRUE(has(general, "Leave at 0 to keep everything and pick images by hand."));
    EXPECT_TRUE(has(scoring, "Images scoring at or above this are kept automatically. You can change it after a run "
                             "and apply it without searching again."));

    // Tagging exists only on the scraper; the scoring groups are hidden there.
    for (const char* id : {"id=\"bulk_tag\"", "id=\"apply_tag\""}) {
        // The tagging controls are absent from the scoring page, whereas the scoring groups below
        // stay in the general page and are merely hidden.
        EXPECT_TRUE(has(general, id));
        EXPECT_FALSE(has(scoring, id));
    }
    // The piece runs from the details tag into its summary, which ties the hidden attribute to
    // this group. Searching for "hidden" alone could match another element.
    EXPECT_TRUE(has(general, "<details class=\"side-group\" hidden>\n  <summary>Advanced scoring</summary>"));
    EXPECT_TRUE(has(scoring, "<details class=\"side-group\">\n  <summary>Advanced scoring</summary>"));
    EXPECT_TRUE(has(general, "<details class=\"side-group\" hidden>\n  <summary>Detection model</summary>"));
    EXPECT_TRUE(has(scoring, "<details class=\"side-group\">\n  <summary>Detection model</summary>"));

    EXPECT_TRUE(has(general, "Scrape images from several sites at once."));
    EXPECT_TRUE(has(general, "Press <b>Run search</b>. Images appear here as they download."));
    EXPECT_FALSE(has(scoring, "Scrape images from several sites at once."));
    EXPECT_TRUE(has(scoring, "Nothing yet. Type a search query and press <b>Run search</b>. Images scoring at or above "
                             "your threshold are kept automatically."));
    // The ai-only class hides nothing by itself. It takes this rule, the mode class on the shell
    // and the link to the stylesheet together.
    auto sheet = gf::pages::embedded_file("assets/curate.css");
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(has(std::string(*sheet), ".mode-general .ai-only { display: none !important; }"));
    EXPECT_TRUE(has(general, "<link rel=\"stylesheet\" href=\"/assets/curate.css?v="));
}

TEST(CuratePages, BothModesCarryEveryControlTheScriptUses) {
    // Controls that one mode hides, such as vuzaviz_threshold and probe_weight, are listed as
    // well, because hiding them must not take them out of the markup.
    const std::vector<std::string> ids = {
        "preset-select", "preset-save", "preset-del", "active-run", "split-toggle", "split-mode", "dork-inputs",
        "pushable", "plan-warnings", "source-summary", "max_pages", "max_items", "vuzaviz_threshold",
        "threshold-hint", "min_aesthetic", "rescore-row", "rescore-preview", "rescore", "allow_nsfw", "start", "stop",
        "probe_weight", "region_weight", "review_band", "export_name", "export_dedup", "export_fullres",
        "export_overwrite", "export_layout", "export_captions", "export_trigger", "export_repeats", "export_val",
        "export", "model-select", "model-apply", "model-refresh", "model-info", "worker-status", "worker-restart",
        "probe", "probe-result", "s-pages", "s-source", "s-matched", "s-downloaded", "s-classified", "s-kept",
        "s-rejected", "s-errors", "s-state", "conn", "conn-text", "log-summary", "log-toggle", "log-copy",
        "log-panel", "view-chips", "n-all", "n-downloaded", "n-classified", "n-kept", "n-rejected", "n-review",
        "n-dups", "sort-by", "domain-filter", "show-regions", "fit-contain", "tile-size", "filter-text", "bulk-keep",
        "bulk-reject", "undo", "grid", "empty", "empty-text", "modal", "modal-img", "modal-title", "m-prev", "m-next",
        "m-close", "modal-state", "modal-scores", "modal-flags", "modal-links", "modal-meta", "m-keep", "m-reject"};
    for (const char* mode : {"general", "vuzaviz"}) {
        const std::string page = render_curate_page(mode);
        for (const auto& id : ids) {
            // With the closing quote, "export" does not match "export_name" and "empty" does not
            // match "empty-text".
            const std::string attr = "id=\"" + id + "\"";
            auto first = page.find(attr);
            EXPECT_NE(first, std::string::npos) << mode << ": " << id;
            // Lookup by id returns the first element in the document, so a second control with the
            // same id would never be reached that way.
            EXPECT_EQ(page.find(attr, first + 1), std::string::npos) << mode << ": duplicate " << id;
        }
    }
}

TEST(CuratePages, InitialControlValuesAndLimits) {
    // Rendered in scoring mode, where the threshold starts at 0.70; the general page starts it at
    // 0.
    const std::string page = render_curate_page("vuzaviz");
    // The threshold entry begins at value because a class attribute stands between its id and its
    // value. The texts "loading…", "checking…" and "plan: —" belong to the markup as rendered,
    // before any script has run.
    for (const char* piece : {
             "id=\"max_pages\" value=\"10\" min=\"1\" max=\"1000\"",
             "id=\"max_items\" value=\"500\" min=\"1\" max=\"100000\"",
             "value=\"0.70\" min=\"0\" max=\"1\" step=\"0.01\"",
             "id=\"min_aesthetic\" value=\"0\" min=\"0\" max=\"10\" step=\"0.05\"",
             "id=\"probe_weight\" value=\"0.85\" min=\"0\" max=\"1\" step=\"0.05\"",
             "id=\"region_weight\" value=\"0.5\" min=\"0\" max=\"1\" step=\"0.05\"",
             "id=\"review_band\" value=\"0.10\" min=\"0\" max=\"0.5\" step=\"0.01\"",
             "id=\"export_dedup\" value=\"10\" min=\"0\" max=\"16\"",
             "id=\"export_repeats\" value=\"10\" min=\"1\" max=\"100\"",
             "id=\"export_val\" value=\"0\" min=\"0\" max=\"0.5\" step=\"0.05\"",
             "id=\"export_fullres\" checked",
             "id=\"split-mode\" checked",
             "id=\"stop\" class=\"btn btn-outline\" disabled>Stop</button>",
             "id=\"tile-size\" min=\"140\" max=\"520\" step=\"20\" value=\"170\"",
             "id=\"export_name\" placeholder=\"my-images\"",
             "<option value=\"flat\">simple folder</option><option value=\"kohya\">kohya (N_concept)</option>",
             "<option value=\"none\">none</option><option value=\"tags\">tags as .txt</option>",
             "<option value=\"\">— none —</option>",
             "id=\"source-summary\" class=\"muted small\">loading…</div>",
             "id=\"worker-status\" class=\"worker-status small\">checking…</div>",
             "id=\"pushable\" class=\"pushable plan small\">plan: —</div>",
         })
        EXPECT_TRUE(has(page, piece)) << piece;
}

TEST(CuratePages, ThePageScriptIsItsEntryModuleAfterTheMarkup) {
    // Includes the current version, so the module is requested at the address that may be cached
    // for good.
    const std::string module = "<script type=\"module\" src=\"/assets/curate.js?v=" +
                               std::string(gf::pages::asset_version()) + "\"></script>";
    for (const char* mode : {"general", "vuzaviz"}) {
        const std::string page = render_curate_page(mode);
        // Either mark would be template syntax left unprocessed in the finished page.
        EXPECT_FALSE(has(page, "<%")) << mode;
        EXPECT_FALSE(has(page, "{{")) << mode;
        auto at = page.find(module);
        ASSERT_NE(at, std::string::npos) << mode;
        // A missing toasts element fails here too, since find then returns npos, the largest
        // possible value.
        EXPECT_GT(at, page.find("id=\"toasts\"")) << mode;
        // Starting one past the tag skips the tag itself, so any hit would be another script after
        // it.
        EXPECT_EQ(page.find("<script", at + 1), std::string::npos) << mode;
    }
    auto state = gf::pages::embedded_file("assets/curate-state.js");
    ASSERT_TRUE(state);
    // With the mode in the key, the pages get "vuzaviz.curator.general.v2" and
    // "vuzaviz.curator.vuzaviz.v2" and do not share an entry. The search is for the source text
    // itself, so rewording that line breaks the test even if the key stays equal.
    EXPECT_TRUE(has(std::string(*state), "export const STORE_KEY = 'vuzaviz.curator.' + MODE + '.v2';"));
}

}  // namespace
