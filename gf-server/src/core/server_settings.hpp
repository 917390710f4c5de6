#pragma once
// The server's own settings, read once at start-up.
#include <filesystem>
#include <string>

#include "core/python_discovery.hpp"

namespace gf::core {

struct ServerSettings {
    std::string bind_addr;  // as configured; parsed by the listener
    std::filesystem::path cache_dir;
    std::filesystem::path datasets_dir;
    std::filesystem::path labels_file;
    std::filesystem::path catalog_db;
    std::filesystem::path tmp_dir;
    PythonChoice python;
    std::filesystem::path worker_script;
};

// Reads every setting (defaults for unusable values) and discovers the
// interpreter; needs config::home().
ServerSettings read_server_settings();

// Publishes the scratch folder as GF_TMP_DIR and creates the cache, datasets
// and scratch folders; the first failure ends the process through fatal with
// "cannot create {role} folder {path}: {error}".
void prepare_folders(const ServerSettings& settings);

}  // namespace gf::core
