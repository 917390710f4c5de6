#pragma once
// The environment a training script runs with.
#include "core/child_process.hpp"

#include <string>
#include <vector>

namespace gf::train {

// The server's own environment (GF_HOME and GF_TMP_DIR included) without the
// image-site secrets and the `hidden` keys, plus unbuffered UTF-8 output.
core::Environment training_environment(const std::vector<std::string>& hidden);

}  // namespace gf::train
