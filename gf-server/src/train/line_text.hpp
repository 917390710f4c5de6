#pragma once
// How one line of a training script's output becomes log text.
#include <string>
#include <string_view>

namespace gf::train {

// Invalid UTF-8 becomes U+FFFD; trailing CR and LF go; a progress display
// that redraws with carriage returns keeps only its last state.
std::string train_line_text(std::string_view bytes);

}  // namespace gf::train
