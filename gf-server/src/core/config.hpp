#pragma once
// The app folder and the settings files, fixed once at the very start of the
// process, before logging or any other thread exists.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace gf::config {

struct ConfigInit {
    std::filesystem::path home;
    std::vector<std::filesystem::path> loaded_files;  // in reading order
    bool first_run = false;                           // a factory config.env was written
};

// Chooses, creates and publishes the app folder (also as GF_HOME), writes the
// missing factory files and loads config.env then .env into the environment.
// The error text is the operating system's wording.
std::expected<ConfigInit, std::string> init();

// The app folder; aborts when init() has not stored it yet.
const std::filesystem::path& home();

// The variable names loading took from the settings files, in the order set
// (empty before init()); the restart removes them from the new process.
const std::vector<std::string>& loaded_keys();

// The part of loaded_keys() that came from .env (API keys): kept out of the
// environment of child processes that have no use for them.
const std::vector<std::string>& dotenv_keys();

}  // namespace gf::config
