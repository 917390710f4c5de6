#pragma once
// What the console shows once the server listens, and the browser opening.
#include <string>

namespace gf::app {

// Five writes on standard output: an empty line, three lines, an empty line.
void print_banner(const std::string& url);

// OPEN_BROWSER, untrimmed, equals "true" in any ASCII case (unset or blank: "true").
bool browser_wanted();

// Opens the URL in the desktop's browser; a failed start only warns.
void open_browser_or_warn(const std::string& url);

}  // namespace gf::app
