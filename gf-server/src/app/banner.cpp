/*
 * Tells the user on the console where to reach the server, decides from the environment whether a
 * browser is wanted, and turns a failed browser start into a warning that carries the URL.
 */
#include "app/banner.hpp"

#include "core/platform.hpp"
#include "core/settings.hpp"
#include "gf/base/write_all.hpp"

#include "gf/log/log.hpp"

#include <unistd.h>

#include <algorithm>

namespace gf::app {
void print_banner(const std::string& url) {
    base::write_all(STDOUT_FILENO, "\n");
    base::write_all(STDOUT_FILENO, "  Gleanfold 1.0.0 is running.\n");
    base::write_all(STDOUT_FILENO, "  Open " + url + " in your browser.\n");
    base::write_all(STDOUT_FILENO, "  Close this window (or use Settings > Quit) to stop.\n");
    base::write_all(STDOUT_FILENO, "\n");
}

bool browser_wanted() {
    auto v = core::env_or("OPEN_BROWSER", "true");
    // std::equal gets no end for the literal, so the size test must come first to keep a longer
    // value from reading past it.
    return v.size() == 4 && std::equal(v.begin(), v.end(), "true", [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
}

void open_browser_or_warn(const std::string& url) {
    auto opened = platform::open_browser(url);
    if (!opened)
        log::warn("Gleanfold", "could not open a browser \u2014 open " + url + " manually", {{"error", opened.error()}});
}

}  // namespace gf::app
