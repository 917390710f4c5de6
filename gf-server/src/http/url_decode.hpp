#pragma once
// Percent-decoding for paths, queries and forms.
#include <string>
#include <string_view>

namespace gf::http {

// "%XX" becomes the byte; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view s);
// As a form value: "+" is a blank, then percent-decoded.
std::string form_component_decode(std::string_view s);

}  // namespace gf::http
