/*
 * Resolves the app folder, loads the settings into the environment, and keeps the results in
 * process-wide cells that the accessors hand out by reference. init() creates the folder, adds
 * factory files, loads the settings, then fills the cells; a failed creation or factory write
 * returns before any cell is set. The accessors take no lock, so init() must finish before other
 * threads call them.
 */
#include "core/config.hpp"

#include "core/app_folder.hpp"
#include "core/environment.hpp"
#include "core/os_error.hpp"
#include "core/platform.hpp"
#include "core/settings_files.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>

namespace gf::config {
namespace {

// Written once by init() on the first thread, read-only afterwards.
std::optional<std::filesystem::path> home_cell;
std::optional<std::vector<std::string>> keys_cell;
std::optional<std::vector<std::string>> dotenv_keys_cell;

// A GF_HOME that is set but empty comes back as an empty string, not as nullopt.
std::optional<std::string> gf_home_value() {
    const char* v = std::getenv("GF_HOME");
    if (!v) return std::nullopt;
    return std::string(v);
}

}  // namespace

std::expected<ConfigInit, std::string> init() {
    auto chosen = core::choose_app_folder(gf_home_value(), platform::executable_path());
    auto folder = core::canonical_or_same(chosen);

    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(core::os_error_text(ec));
    // Stored absolute, so that a restarted process (whose working directory is
    // the app folder) or a child does not resolve a relative value again.
    folder = core::canonical_or_same(folder);
    if (folder.is_relative()) {
        auto abs = std::filesystem::absolute(folder, ec);
        if (!ec) folder = abs;
    }

    // Runs before the loading, so a first start already reads the files written here.
    auto first_run = core::write_missing_factory_files(folder);
    if (!first_run) return std::unexpected(first_run.error());

    auto loaded = core::load_settings_files(folder);
    // A cell already filled keeps its value, so references handed out by the accessors stay valid.
    if (!keys_cell) keys_cell = std::move(loaded.keys);
    if (!dotenv_keys_cell) dotenv_keys_cell = std::move(loaded.dotenv_keys);
    // Set after the loading, so the folder in use wins over a GF_HOME line in a settings file.
    core::set_env("GF_HOME", folder.string());
    if (!home_cell) home_cell = folder;
    return ConfigInit{folder, std::move(loaded.files), *first_run};
}

const std::filesystem::path& home() {
    if (!home_cell) {
        std::fputs("config::init must run before config::home\n", stderr);
        std::abort();
    }
    return *home_cell;
}

const std::vector<std::string>& loaded_keys() {
    static const std::vector<std::string> none;
    return keys_cell ? *keys_cell : none;
}

const std::vector<std::string>& dotenv_keys() {
    static const std::vector<std::string> none;
    return dotenv_keys_cell ? *dotenv_keys_cell : none;
}

}  // namespace gf::config
