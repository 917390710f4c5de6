// The pages' code lives in the embedded assets: templates hold markup and
// server-rendered values only (no inline script, handler attribute or
// style, which the page policy would block), and every script asset parses
// and its modules link (each import names a file and an export that exist).
#include "pages/embedded.hpp"
#include "pages/render.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace {

// Used for both the existence check and the command line, so the test skips on exactly the program
// it would run.
constexpr const char* node_binary = "/usr/bin/node";

std::string lower(std::string s) {
    // The cast matters because std::tolower is undefined for negative values, which bytes of UTF-8
    // text can be where char is signed. The length never changes, so positions found in the
    // lowered text also hold in the original.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// What in `html` the page policy would block: inline scripts with code
// (a JSON data block is fine), <style> blocks, style="…" and on…= handler
// attributes. Each finding is a short description.
std::vector<std::string> policy_breaks(const std::string& html) {
    std::vector<std::string> out;
    // Quoted values are consumed whole, so a ">" inside one does not end the tag. Closing tags do
    // not match because a letter must follow the "<".
    const std::regex tag(R"(<([a-zA-Z][a-zA-Z0-9-]*)((?:[^>"']|"[^"]*"|'[^']*')*)>)");
    // A name needs white space before it and may stand without a value. The value is consumed
    // along with its name, so title="onclick=" counts as one title attribute and not as a handler.
    const std::regex attr(R"re(\s([^\s=/>"']+)(\s*=\s*("[^"]*"|'[^']*'|[^\s>]+))?)re");
    for (std::sregex_iterator it(html.begin(), html.end(), tag), end; it != end; ++it) {
        const std::string name = lower((*it)[1]);
        const std::string attrs = (*it)[2];
        bool has_src = false, json = false;
        for (std::sregex_iterator a(attrs.begin(), attrs.end(), attr); a != end; ++a) {
            const std::string an = lower((*a)[1]);
            std::string value = (*a)[3];
            // The third group still carries its quotes; an unquoted value is kept whole and a
            // missing one is empty.
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) value = value.substr(1, value.size() - 2);
            // The test is on the start of the name, so data-on does not count.
            if (an.starts_with("on")) out.push_back("handler attribute " + an + " on <" + name + ">");
            if (an == "style") out.push_back("style attribute on <" + name + ">");
            if (an == "src") has_src = true;
            if (an == "type" && lower(value) == "application/json") json = true;
        }
        if (name == "style") out.push_back("<style> block");
        if (name == "script") {
            // The tag match ends at the ">", so the body starts right there. The iterator also
            // goes on from that point, which means tag-like text inside a script body is examined
            // too.
            const auto body_start = static_cast<std::size_t>(it->position() + it->length());
            // Searched in lowered text so that </SCRIPT> closes the body as well. Without a
            // closing tag, the rest of the document counts as the body.
            const auto close = lower(html).find("</script", body_start);
            const std::string body = html.substr(body_start, close == std::string::npos ? std::string::npos : close - body_start);
            const bool code = body.find_first_not_of(" \t\r\n") != std::string::npos;
            if (code && !json) out.push_back("inline <script> with code");
            // Such a script is reported twice unless it is JSON, since the line above has already
            // counted its body as inline code.
            if (has_src && code) out.push_back("<script src> with a body");
        }
    }
    return out;
}

TEST(PagePolicy, TheCheckFindsEveryKindOfInlineCode) {
    struct Case {
        std::string html;
        std::size_t breaks;
    };
    // The exact count makes a missed finding and a false alarm both fail. The zero cases are the
    // near misses: a JSON block, a body of white space only, and attribute values that merely look
    // like handlers or styles.
    const std::vector<Case> cases = {
        {"<script>go()</script>", 1},
        {"<SCRIPT type=\"module\">\nimport './x.js';</SCRIPT>", 1},
        {"<script src=\"/assets/a.js\"></script>", 0},
        {"<script type=\"module\" src=\"/assets/a.js?v=1\"></script>", 0},
        {"<script type=\"application/json\" id=\"d\">{\"a\":1}</script>", 0},
        {"<script>\n  \n</script>", 0},
        {"<button onclick=\"go()\">x</button>", 1},
        {"<img src=x OnError='go()'>", 1},
        {"<body onload=go()>", 1},
        {"<div style=\"color:red\">x</div>", 1},
        {"<style>.a{}</style>", 1},
        {"<div data-on=\"1\" class=\"online\" title=\"onclick=\">x</div>", 0},
        {"<a href=\"/x\" title=\"style=&quot;\">x</a>", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(policy_breaks(c.html).size(), c.breaks) << c.html;
}

// Templates are checked twice: raw, which includes the layout and the head blocks, and then
// rendered, which also covers what filling the slots puts into the page.
TEST(PagePolicy, NoTemplateAndNoRenderedPageHoldsCodeThePolicyBlocks) {
    std::vector<std::string> pages;
    for (const auto& f : gf::pages::embedded_files()) {
        std::string_view n = f.name;
        if (!n.starts_with("templates/")) continue;
        SCOPED_TRACE(std::string(n));
        for (const auto& b : policy_breaks(std::string(f.bytes))) ADD_FAILURE() << b;
        // The 15 is "templates/" and ".html" together: "templates/train.html" has 20 characters
        // and leaves the 5 of "train".
        if (n.ends_with(".html") && !n.ends_with(".head.html") && n != "templates/base.html")
            pages.emplace_back(n.substr(10, n.size() - 15));
    }
    // Without a minimum, an empty list would let the loop below pass without checking anything.
    ASSERT_GE(pages.size(), 5u);
    for (const auto& name : pages) {
        SCOPED_TRACE("rendered " + name);
        auto page = gf::pages::try_render_page(name, "t");
        ASSERT_TRUE(page) << page.error();
        for (const auto& b : policy_breaks(*page)) ADD_FAILURE() << b;
        // Every script of the page comes from the build's versioned assets.
        const std::regex src(R"re(<script[^>]*\ssrc="([^"]*)")re");
        for (std::sregex_iterator it(page->begin(), page->end(), src), end; it != end; ++it) {
            const std::string target = (*it)[1];
            const std::string suffix = "?v=" + std::string(gf::pages::asset_version());
            // Fatal because the lookup below subtracts both lengths and relies on the prefix and
            // the suffix being there.
            ASSERT_TRUE(target.starts_with("/assets/") && target.ends_with(suffix)) << target;
            // Drops the 8 characters of "/assets/" and the version query, so "/assets/nav.js?v=…"
            // is looked up as "assets/nav.js".
            EXPECT_TRUE(gf::pages::embedded_file("assets/" + target.substr(8, target.size() - 8 - suffix.size())))
                << target;
        }
    }
}

// Parses the layout's two classic scripts and every module, and links the
// modules the way a browser would (imports resolved among the assets, with
// the version query stripped) without running any of them.
constexpr const char* link_script = R"js(
const vm = require('node:vm');
const fs = require('node:fs');
const path = require('node:path');
const dir = process.argv[2];
const cache = new Map();
const load = (name) => {
  if (!cache.has(name)) {
    const file = path.join(dir, name);
    if (!fs.existsSync(file)) throw new Error('no asset ' + name);
    cache.set(name, new vm.SourceTextModule(fs.readFileSync(file, 'utf8'), { identifier: name }));
  }
  return cache.get(name);
};
(async () => {
  for (const name of ['safety.js', 'nav.js']) new vm.Script(fs.readFileSync(path.join(dir, name), 'utf8'), { filename: name });
  for (const name of fs.readdirSync(dir).filter((n) => n.endsWith('.js') && n !== 'safety.js' && n !== 'nav.js')) {
    const m = load(name);
    if (m.status !== 'unlinked') continue;
    await m.link((spec) => {
      if (!spec.startsWith('./')) throw new Error(name + ': import of ' + spec + ' outside the assets');
      return load(spec.slice(2).replace(/\?.*$/, ''));
    });
  }
})().catch((e) => { console.error(e.message); process.exit(1); });
)js";

// The embedded scripts are written side by side into one folder, because the link script resolves
// an import such as './x.js' by its bare name there. Node then reports the result through its exit
// code.
TEST(PageScripts, EveryScriptAssetParsesAndEveryModuleLinks) {
    if (!std::filesystem::exists(node_binary)) GTEST_SKIP() << "node is not installed";
    gf::test::TempDir dir{"gf-pages-js"};
    std::size_t scripts = 0;
    for (const auto& f : gf::pages::embedded_files()) {
        std::string_view n = f.name;
        if (!n.starts_with("assets/") || !n.ends_with(".js")) continue;
        ++scripts;
        // Cuts the 7 characters of "assets/".
        gf::test::write_file(dir / std::string(n.substr(7)), std::string(f.bytes));
    }
    EXPECT_GE(scripts, 8u);
    // The .cjs ending makes Node treat the file as CommonJS, which its require calls need, and
    // keeps it out of the script's own search for names ending in ".js".
    gf::test::write_file(dir / "link.cjs", link_script);
    // vm.SourceTextModule exists only with the experimental flag. The folder is passed as the
    // first argument after the script, which is process.argv[2], and the redirect puts Node's
    // error message into the test output.
    const std::string cmd = std::string(node_binary) + " --experimental-vm-modules --no-warnings '" +
                            (dir / "link.cjs").string() + "' '" + dir.path().string() + "' 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
