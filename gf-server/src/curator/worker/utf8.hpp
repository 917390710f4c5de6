#pragma once
// Bytes from outside (pipes, file names) as UTF-8 text.
#include <string>
#include <string_view>

#include "core/text.hpp"

namespace gf::worker {

using core::lossy_utf8;

// Removes Unicode white space at the end only.
std::string_view trim_end_white_space(std::string_view text);

// Control characters other than tab written as \n, \r or \u{XX}, so a line
// from the worker cannot forge log lines or terminal sequences.
std::string escape_controls(std::string_view text);

}  // namespace gf::worker
