/*
 * Puts missing factory files in place and loads the settings files into the environment. Loading
 * skips names already present, so the first source wins: the process environment, then config.env,
 * then .env.
 */
#include "core/settings_files.hpp"

#include "core/atomic_file.hpp"
#include "core/dotenv.hpp"
#include "core/environment.hpp"
#include "core/factory_config.hpp"
#include "core/regular_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>

namespace gf::core {
namespace {

// The link itself is examined, not its target, so a dangling link counts as present and no factory
// file is written for it.
bool metadata_readable(const std::filesystem::path& p) {
    std::error_code ec;
    (void)std::filesystem::symlink_status(p, ec);
    return !ec;
}

// Settings files stay small; a FIFO or a device under the name must not
// hold the start-up.
constexpr std::uint64_t max_settings_file = std::uint64_t{4} << 20;

std::optional<std::string> read_settings_file(const std::filesystem::path& p) {
    auto text = core::read_regular_file(p, max_settings_file, Links::follow);
    if (!text) return std::nullopt;  // a folder, special file or read failure: skipped
    return std::move(*text);
}

}  // namespace

std::expected<bool, std::string> write_missing_factory_files(const std::filesystem::path& home) {
    bool first_run = false;
    auto cfg = home / "config.env";
    auto keys = home / ".env";
    if (!metadata_readable(cfg) && !metadata_readable(keys)) {
        // Written before .env: should the .env write fail, the next start finds config.env,
        // returns false and still writes .env.
        auto r = write_file_atomic(cfg, factory_config_env(), 0644, AtLink::follow);
        if (!r) return std::unexpected(r.error());
        first_run = true;
    }
    if (!metadata_readable(keys)) {
        // Holds API keys once filled in: readable by the user only.
        auto r = write_file_atomic(keys, factory_dotenv(), 0600, AtLink::follow);
        if (!r) return std::unexpected(r.error());
    }
    return first_run;
}

LoadResult load_settings_files(const std::filesystem::path& home) {
    LoadResult result;
    EnvLookup lookup = [](const std::string& name) { return env_text(name.c_str()); };
    for (const char* name : {"config.env", ".env"}) {
        auto path = home / name;
        auto text = read_settings_file(path);
        if (!text) continue;
        for (auto& e : parse_dotenv(*text, lookup)) {
            // With KEY=1 in config.env and KEY=2 in .env, KEY stays 1 and is not listed in
            // dotenv_keys.
            if (env_present(e.key.c_str())) continue;
            set_env(e.key, e.value);
            result.keys.push_back(e.key);
            if (std::string_view(name) == ".env") result.dotenv_keys.push_back(e.key);
        }
        // Listed even when every one of its names was already set.
        result.files.push_back(path);
    }
    return result;
}

}  // namespace gf::core
