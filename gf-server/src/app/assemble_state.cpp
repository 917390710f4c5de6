/*
 * Builds the state the server runs on from its settings and startup parts, and lists the steps
 * that later stop what that state holds. Labels and catalog are moved out of the parts, while the
 * trainer, worker, curator and shutdown notifier are made here. The worker also goes back through
 * a reference parameter, because the cleanup list takes it separately from the state.
 */
#include "app/startup.hpp"

#include "core/config.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "curator/pipeline/curator.hpp"
#include "train/stop.hpp"
#include "train/train_state.hpp"

#include "gf/log/log.hpp"

namespace gf::app {

AppState assemble_state(const core::ServerSettings& settings, StartupParts parts,
                        std::shared_ptr<worker::PyWorker>& worker_out) {
    AppState state;
    state.cache_dir = settings.cache_dir;
    state.datasets_dir = settings.datasets_dir;
    state.default_source = parts.sources.default_source;
    state.sources = parts.sources.multi;
    state.source_map = parts.sources.source_map;
    state.labels = std::move(parts.labels);
    state.catalog = std::move(parts.catalog);

    train::TrainConfig tc;
    tc.python = settings.python.python;
    tc.tmp_dir = settings.tmp_dir;
    tc.home = config::home();
    tc.scripts_dir = core::resolve_path(core::env_or("PY_DIR", "py"));
    tc.hidden_env = config::dotenv_keys();
    // The empty suffix stands for the database itself: a catalog at data/c.db lists data/c.db,
    // then data/c.db-wal, data/c.db-shm and data/c.db-journal, the side files SQLite may keep next
    // to it.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        tc.own_files.push_back(settings.catalog_db.string() + suffix);
    tc.own_files.push_back(config::home() / "config.env");
    tc.own_files.push_back(config::home() / ".env");
    state.train = std::make_shared<train::TrainState>(std::move(tc));

    log::info("Gleanfold", "python worker",
              {{"python", settings.python.python},
               {"from", settings.python.python_from},
               log::display("script", settings.worker_script.string())});

    auto info = std::make_shared<AppInfo>();
    info->home = config::home();
    info->config_path = config::home() / "config.env";
    info->bind_addr = settings.bind_addr;
    info->python = settings.python.python;
    info->python_from = settings.python.python_from;
    info->source_names = parts.sources.source_names;

    worker::PyWorkerConfig wc;
    wc.python = settings.python.python;
    wc.script = settings.worker_script;
    wc.home = config::home();
    wc.dotenv_keys = config::dotenv_keys();
    // Must be set before the curator is made, since both are to hold the same worker.
    worker_out = std::make_shared<worker::PyWorker>(std::move(wc));
    state.curator = curator::make_curator(worker_out);
    state.info = std::move(info);
    state.shutdown = std::make_shared<async::LatchedNotifier>();
    return state;
}

std::vector<CleanupStep> cleanup_steps(const AppState& state, std::shared_ptr<worker::PyWorker> worker) {
    std::vector<CleanupStep> steps;
    // Steps are awaited in list order. This one only asks the runs to stop, so the worker and
    // trainer are shut down before the last step waits for the runs to end. Each step captures its
    // own shared pointer, which keeps its target alive until it has run.
    steps.push_back([catalog = state.catalog] { return begin_stopping_runs(catalog); });
    if (worker) steps.push_back([worker] { return gf::worker::shutdown_worker(*worker); });
    if (auto trainer = state.train) steps.push_back([trainer] { return train::shutdown_training(trainer); });
    steps.push_back([] { return wait_for_runs(); });
    return steps;
}

}  // namespace gf::app
