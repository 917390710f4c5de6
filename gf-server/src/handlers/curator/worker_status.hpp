#pragma once
// GET /curate/worker (is the interpreter usable, is the worker up, does it
// score, what did it say last) and POST /curate/worker/restart.
#include "curator/worker/status.hpp"
#include "handlers/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace gf::worker {
class PyWorker;
}

namespace gf::handlers {

// What the status and model replies tell about the running worker; each
// field read under its own lock, one after another.
struct WorkerReport {
    bool available = true;
    worker::ScoreState scoring = worker::ScoreState::scored;
    std::optional<boost::json::value> provenance;
    std::optional<std::string> last_error;
    std::vector<std::string> recent_log;
};

// A missing worker reads as one that never started.
boost::asio::awaitable<WorkerReport> worker_report(std::shared_ptr<worker::PyWorker> worker);

// The members both replies share: available, last_error, provenance, recent_log.
void put_worker_report(boost::json::object& body, const WorkerReport& r);

boost::asio::awaitable<http::Response> curate_worker(const AppState& state, http::Request& req);
boost::asio::awaitable<http::Response> curate_worker_restart(const AppState& state, http::Request& req);

}  // namespace gf::handlers
