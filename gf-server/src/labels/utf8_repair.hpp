#pragma once
#include <string>

namespace gf::labels {

// Replaces each ill-formed UTF-8 sequence by U+FFFD, one per maximal
// subpart, in place; valid text is left untouched and costs one scan.
void repair_utf8(std::string& text);

}  // namespace gf::labels
