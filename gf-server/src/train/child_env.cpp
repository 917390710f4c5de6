/*
 * Builds the training environment by handing the hidden keys to core's Python script environment.
 */
#include "train/child_env.hpp"

#include <string_view>

namespace gf::train {

core::Environment training_environment(const std::vector<std::string>& hidden) {
    return core::python_script_environment(hidden);
}

}  // namespace gf::train
