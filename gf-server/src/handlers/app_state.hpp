#pragma once
// The one state value every HTTP handler receives (copied cheaply: handles only).
// Built once by run_server; the objects live until the process ends.
#include "gf/async/notifier.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace gf::client {
class Source;
class MultiSource;
}  // namespace gf::client
namespace gf::store {
class Catalog;
}
namespace gf::labels {
class LabelStore;
}
namespace gf::curator {
class Curator;
}
namespace gf::train {
class TrainState;
}

namespace gf {

// Read-only facts of the install, fixed at start-up.
struct AppInfo {
    std::filesystem::path home;
    std::filesystem::path config_path;
    std::string bind_addr;
    std::string python;
    std::vector<std::string> source_names;
    std::string python_from;  // "PY_WORKER setting", "bundled .venv", "embedded python/", "system PATH"
    std::string version = "1.0.0";
};

struct AppState {
    std::filesystem::path cache_dir;
    std::filesystem::path datasets_dir;
    std::string default_source;
    std::shared_ptr<client::MultiSource> sources;
    std::map<std::string, std::shared_ptr<client::Source>> source_map;
    std::shared_ptr<curator::Curator> curator;
    std::shared_ptr<labels::LabelStore> labels;
    std::shared_ptr<store::Catalog> catalog;
    std::shared_ptr<train::TrainState> train;
    std::shared_ptr<const AppInfo> info;
    // Setting it starts the graceful shutdown (quit and restart endpoints).
    std::shared_ptr<async::LatchedNotifier> shutdown;
    // The runtime's shared loop, where runs, training steps and the worker
    // process live; a handler runs on its connection's loop and hands such
    // work over (handlers/on_tasks.hpp). Empty: the handler's own executor.
    boost::asio::any_io_executor tasks;
};

}  // namespace gf
