/*
 * Builds the server's whole route table once and freezes it into an Application. The state is
 * moved into one shared constant object, and with_state binds it to the handlers that need it,
 * giving the router a uniform handler that takes only the request. Pages and redirects that need
 * no state are registered directly. The cache folder is mounted as a file service, and the request
 * guard is laid over the router before it is handed out.
 */
#include "handlers/routes.hpp"

#include "handlers/curator/control.hpp"
#include "handlers/curator/decisions.hpp"
#include "handlers/curator/events.hpp"
#include "handlers/curator/export.hpp"
#include "handlers/curator/models.hpp"
#include "handlers/curator/pages.hpp"
#include "handlers/curator/parse.hpp"
#include "handlers/curator/probe.hpp"
#include "handlers/curator/rescore.hpp"
#include "handlers/curator/sources.hpp"
#include "handlers/curator/start.hpp"
#include "handlers/curator/worker_status.hpp"
#include "handlers/label/batches.hpp"
#include "handlers/label/bulk.hpp"
#include "handlers/label/datasets.hpp"
#include "handlers/label/scored.hpp"
#include "handlers/label/triage.hpp"
#include "handlers/label/undo.hpp"
#include "handlers/library/library_handlers.hpp"
#include "handlers/system/assets.hpp"
#include "handlers/system/config_endpoints.hpp"
#include "handlers/system/health.hpp"
#include "handlers/system/open_target.hpp"
#include "handlers/system/restart.hpp"
#include "handlers/system/settings_page.hpp"
#include "handlers/train/events.hpp"
#include "handlers/train/page.hpp"
#include "handlers/train/start.hpp"
#include "handlers/train/status.hpp"
#include "handlers/train/stop.hpp"
#include "http/cache_files.hpp"
#include "http/guard.hpp"
#include "http/router.hpp"

namespace gf::handlers {

namespace {

using StateHandler = boost::asio::awaitable<http::Response> (*)(const AppState&, http::Request&);

// One state for all routes, lent to each call: the router outlives every
// exchange it serves, and what a handler hands to work that outlives its
// request it copies out itself.
http::Handler with_state(const std::shared_ptr<const AppState>& state, StateHandler fn) {
    // The lambda holds its own shared pointer, so the state lives as long as any route that uses
    // it. The handler gets a plain reference, good only while that owner exists.
    return [state, fn](http::Request& req) { return fn(*state, req); };
}

// Status 308 makes the client repeat the same method at the new address.
boost::asio::awaitable<http::Response> general_redirect(http::Request&) {
    co_return http::redirect_reply(308, "/");
}

}  // namespace

std::shared_ptr<const http::Application> build_router(AppState app_state) {
    // Made constant and shared before the first route: each with_state call copies the pointer,
    // not the state, so all the handlers see the same object.
    const auto state = std::make_shared<const AppState>(std::move(app_state));
    http::Router r;

    // Curate pages and API.
    r.get("/", curate_page);
    // This handler and the others registered without with_state take only the request; one that
    // starts to need AppState must be wrapped here as well.
    r.get("/filter", filter_page);
    r.get("/general", general_redirect);
    // The curate API.
    r.post("/curate/start", with_state(state, curate_start));
    r.post("/curate/stop", with_state(state, curate_stop));
    r.post("/curate/decide", with_state(state, curate_decide));
    r.post("/curate/decide_bulk", with_state(state, curate_decide_bulk));
    r.post("/curate/rescore", with_state(state, curate_rescore));
    r.post("/curate/export", with_state(state, curate_export));
    r.get("/curate/events", with_state(state, curate_events));
    r.get("/curate/parse", with_state(state, curate_parse));
    r.get("/curate/worker", with_state(state, curate_worker));
    // Reading the worker's status is a GET on the parent path, while restarting it needs a POST,
    // so merely following a link can't trigger it.
    r.post("/curate/worker/restart", with_state(state, curate_worker_restart));
    r.get("/curate/probe", with_state(state, curate_probe));
    r.get("/curate/sources", with_state(state, curate_sources));
    r.get("/curate/jobs", with_state(state, curate_jobs));
    r.get("/curate/active", with_state(state, curate_active));
    r.get("/curate/models", with_state(state, curate_models));
    // One letter apart from the route above: the plural path is read with GET, the singular one
    // takes a POST. The same holds for /library/tags and /library/tag.
    r.post("/curate/model", with_state(state, curate_model));

    // Presets, training, library and labelling.
    r.get("/presets", with_state(state, presets_list));
    r.post("/presets/save", with_state(state, presets_save));
    r.post("/presets/delete", with_state(state, presets_delete));
    r.get("/train", train_page);
    r.get("/train/status", with_state(state, train_status));
    r.post("/train/start", with_state(state, train_start));
    r.post("/train/stop", with_state(state, train_stop));
    r.get("/train/events", with_state(state, train_events));
    r.get("/library", library_view);
    r.get("/m", library_short_redirect);
    r.get("/library/items", with_state(state, library_items));
    r.get("/library/tags", with_state(state, library_tags));
    r.get("/library/stats", with_state(state, library_stats));
    r.post("/library/tag", with_state(state, library_tag));
    r.get("/full", with_state(state, full_image));
    r.get("/label", label_redirect);
    r.get("/label/datasets", with_state(state, label_datasets));
    r.get("/label/scored", with_state(state, label_scored));
    r.post("/label/bulk", with_state(state, label_bulk));
    r.post("/label/undo", with_state(state, label_undo));
    r.get("/label/batches", with_state(state, label_batches));
    r.get("/triage", with_state(state, triage_page));

    // The folder is taken from the state now, at build time. The addresses made by cache_url start
    // with this prefix, so the two must change together.
    r.mount("/cache", http::cache_service(state->cache_dir));

    // Settings, system and assets.
    r.get("/settings", with_state(state, settings_page));
    r.get("/api/health", with_state(state, health));
    r.get("/system/config", with_state(state, get_config));
    // The same path as the line above, told apart by method: GET reads the config and POST saves
    // it.
    r.post("/system/config", with_state(state, save_config));
    r.post("/system/open", with_state(state, open_target));
    r.post("/system/restart", with_state(state, restart_app));
    r.post("/system/quit", with_state(state, quit_app));
    // The placeholder must stay spelled as name, because serve_asset asks for the path parameter
    // by that word.
    r.get("/assets/{name}", serve_asset);

    // The guard goes on once the table is complete, the /cache mount included. Add new routes
    // above this line.
    r.layer(http::guard);
    // The router is moved into a constant Application, so no route can be added afterwards.
    return std::make_shared<const http::Application>(std::move(r));
}

}  // namespace gf::handlers
