// The inline scripts of the layout and the curate page must parse: a syntax
// error would leave every control of the page dead. Node's parser checks them
// when it is installed.
#include "handlers/curator/pages.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr const char* node_binary = "/usr/bin/node";

// The bodies of the page's inline <script> elements, in order.
std::vector<std::string> inline_scripts(const std::string& page) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (;;) {
        auto open = page.find("<script", at);
        if (open == std::string::npos) break;
        auto open_end = page.find('>', open);
        auto close = page.find("</script>", open_end);
        if (open_end == std::string::npos || close == std::string::npos) break;
        if (page.substr(open, open_end - open).find("src=") == std::string::npos)
            out.push_back(page.substr(open_end + 1, close - open_end - 1));
        at = close + 9;
    }
    return out;
}

TEST(PageScripts, EveryInlineScriptOfTheCuratePagesParses) {
    if (!std::filesystem::exists(node_binary)) GTEST_SKIP() << "node is not installed";
    gf::test::TempDir dir{"gf-pages-js"};
    for (const char* mode : {"general", "vuzaviz"}) {
        auto scripts = inline_scripts(gf::handlers::render_curate_page(mode));
        ASSERT_EQ(scripts.size(), 3u) << mode;  // safety net, page marker, page script
        for (std::size_t i = 0; i < scripts.size(); ++i) {
            auto file = dir / (std::string(mode) + "-" + std::to_string(i) + ".js");
            gf::test::write_file(file, scripts[i]);
            const std::string cmd = std::string(node_binary) + " --check '" + file.string() + "' 2>&1";
            EXPECT_EQ(std::system(cmd.c_str()), 0) << mode << " script " << i;
        }
    }
}

}  // namespace
