#pragma once
// How the restarted copy of the program is started: the same executable and
// arguments, in the app folder, with the settings that came from the files
// removed so that the new copy reads the saved files afresh.
#include "core/platform.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace gf::handlers {

// `env` is the running process's environment, `loaded_keys` the names start-up
// took from config.env and .env. The new copy waits for the port the old one
// still holds and opens no second browser tab.
platform::DetachedStart restart_plan(const std::filesystem::path& executable, std::vector<std::string> args,
                                     std::map<std::string, std::string> env,
                                     const std::vector<std::string>& loaded_keys, const std::filesystem::path& home);

}  // namespace gf::handlers
