#pragma once
#include "core/text.hpp"
// Percent-decoding and UTF-8 checks for paths, queries and forms.
#include <string>
#include <string_view>

namespace gf::http {

// "%XX" becomes the byte; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view s);
// As a form value: "+" is a blank, then percent-decoded.
std::string form_component_decode(std::string_view s);

bool valid_utf8(std::string_view s);
using core::lossy_utf8;

}  // namespace gf::http
