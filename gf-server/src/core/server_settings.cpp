/*
 * Collects the start-up settings into one plain record, then prepares the folders that record
 * names. Values are taken from the environment at the moment of the call, so whatever fills the
 * environment has to run before read_server_settings.
 */
#include "core/server_settings.hpp"

#include "core/config.hpp"
#include "core/environment.hpp"
#include "core/fatal.hpp"
#include "core/os_error.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"

namespace gf::core {

ServerSettings read_server_settings() {
    ServerSettings s;
    s.bind_addr = env_or("BIND_ADDR", "127.0.0.1:3000");
    s.cache_dir = resolve_path(env_or("CACHE_DIR", "cache"));
    s.datasets_dir = resolve_path(env_or("DATASETS_DIR", "datasets"));
    s.labels_file = resolve_path(env_or("LABELS_FILE", "labels.jsonl"));
    s.catalog_db = resolve_path(env_or("CATALOG_DB", "catalog.db"));
    s.tmp_dir = resolve_path(env_or("TMP_DIR", "tmp"));
    // Passed on without a default, because discover_python needs to see that the setting is absent
    // to try its other sources.
    s.python = discover_python(env_text("PY_WORKER"), config::home());
    s.worker_script = resolve_path(env_or("PY_WORKER_SCRIPT", "py/worker.py"));
    return s;
}

void prepare_folders(const ServerSettings& s) {
    set_env("GF_TMP_DIR", s.tmp_dir.string());
    // The role is the word the failure message uses. The parent folders of labels_file and
    // catalog_db are not created here.
    const std::pair<const char*, const std::filesystem::path*> folders[] = {
        {"cache", &s.cache_dir}, {"datasets", &s.datasets_dir}, {"tmp", &s.tmp_dir}};
    for (const auto& [role, path] : folders) {
        std::error_code ec;
        // Creates missing parents too; a folder that already exists is no error.
        std::filesystem::create_directories(*path, ec);
        // create_directories reports nothing for an existing non-folder leaf.
        if (!ec && !std::filesystem::is_directory(*path, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
        if (ec) fatal("cannot create " + std::string(role) + " folder " + path->string() + ": " + os_error_text(ec));
    }
}

}  // namespace gf::core
