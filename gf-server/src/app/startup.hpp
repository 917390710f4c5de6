#pragma once
// The start-up steps of run_server, in their order, each a function of its
// own so the sequence reads in one place.
#include "app/cleanup.hpp"
#include "core/server_settings.hpp"
#include "curator/worker/py_worker.hpp"
#include "gf/client/startup.hpp"
#include "handlers/app_state.hpp"
#include "labels/label_store.hpp"
#include "store/catalog.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

namespace gf::app {

namespace asio = boost::asio;

// What the start-up steps before the assembly built.
struct StartupParts {
    client::ImageSources sources;
    std::shared_ptr<store::Catalog> catalog;
    std::shared_ptr<labels::LabelStore> labels;
};

// Builds the worker handle (never started), AppInfo and AppState from what the
// earlier steps produced; the shutdown notifier is new and unset.
AppState assemble_state(const core::ServerSettings& settings, StartupParts parts,
                        std::shared_ptr<worker::PyWorker>& worker_out);

// The cleanup after the drain, in order: curate runs told to stop (and the
// catalog's writers to stop waiting on another program's lock), the Python
// worker, a running training step, then the wait for the runs' last tasks,
// so that none outlives the sources, the worker or the catalog it uses.
std::vector<CleanupStep> cleanup_steps(const AppState& state, std::shared_ptr<worker::PyWorker> worker);

// Binds BIND_ADDR (waiting for the port when GF_WAIT_FOR_PORT is present).
// Null when the port is held by a running instance that was handed the
// browser; any other failure ends the process through fatal.
asio::awaitable<std::shared_ptr<asio::ip::tcp::acceptor>> listen_or_hand_over(const std::string& bind_addr);

// The API has no login: worth a warning when other machines can reach it.
void warn_if_not_loopback(const asio::ip::tcp::acceptor& acceptor, const std::string& bind_addr);

}  // namespace gf::app
