/*
 * Builds the start description for the new copy by editing the environment passed in; it starts
 * nothing itself.
 */
#include "handlers/system/restart_plan.hpp"

namespace gf::handlers {

platform::DetachedStart restart_plan(const std::filesystem::path& executable, std::vector<std::string> args,
                                     std::map<std::string, std::string> env,
                                     const std::vector<std::string>& loaded_keys, const std::filesystem::path& home) {
    // Names compare case-sensitively: that is how this platform's environment works.
    for (const auto& key : loaded_keys) env.erase(key);
    // Set after the erasing, so both hold even if a settings file had supplied OPEN_BROWSER and
    // its name was among the loaded keys.
    env["GF_WAIT_FOR_PORT"] = "1";
    env["OPEN_BROWSER"] = "false";
    platform::DetachedStart start;
    start.program = executable;
    start.args = std::move(args);
    start.env = std::move(env);
    start.working_dir = home;
    return start;
}

}  // namespace gf::handlers
