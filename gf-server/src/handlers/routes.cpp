#include "handlers/routes.hpp"

#include "handlers/curator/control.hpp"
#include "handlers/curator/decisions.hpp"
#include "handlers/curator/events.hpp"
#include "handlers/curator/parse.hpp"
#include "handlers/curator/probe.hpp"
#include "handlers/curator/sources.hpp"
#include "handlers/curator/start.hpp"
#include "handlers/system/health.hpp"
#include "http/cache_files.hpp"
#include "http/guard.hpp"
#include "http/router.hpp"

namespace gf::handlers {

namespace {

using StateHandler = boost::asio::awaitable<http::Response> (*)(AppState, http::Request&);

// Every call gets its own copy of the state: shared handles, two paths, the
// default source name and the small source map.
http::Handler with_state(const AppState& state, StateHandler fn) {
    return [state, fn](http::Request& req) { return fn(state, req); };
}

boost::asio::awaitable<http::Response> general_redirect(http::Request&) {
    co_return http::redirect_reply(308, "/");
}

}  // namespace

std::shared_ptr<const http::Application> build_router(AppState state) {
    http::Router r;

    // Curate pages and API.
    // GET / and GET /filter: the curate pages.
    r.get("/general", general_redirect);
    // The curate API.
    r.post("/curate/start", with_state(state, curate_start));
    r.post("/curate/stop", with_state(state, curate_stop));
    r.post("/curate/decide", with_state(state, curate_decide));
    r.post("/curate/decide_bulk", with_state(state, curate_decide_bulk));
    // POST /curate/rescore, POST /curate/export.
    r.get("/curate/events", with_state(state, curate_events));
    r.get("/curate/parse", with_state(state, curate_parse));
    // GET /curate/worker, POST /curate/worker/restart.
    r.get("/curate/probe", with_state(state, curate_probe));
    r.get("/curate/sources", with_state(state, curate_sources));
    r.get("/curate/jobs", with_state(state, curate_jobs));
    r.get("/curate/active", with_state(state, curate_active));
    // GET /curate/models, POST /curate/model.

    // Presets, training, library and labelling.
    // /presets, /presets/save, /presets/delete.
    // /train, /train/status, /train/start, /train/stop, /train/events.
    // /library, /m, /library/items, /library/tags, /library/stats, /library/tag, /full.
    // /label, /label/datasets, /label/scored, /label/bulk, /label/undo, /label/batches, /triage.

    r.mount("/cache", http::cache_service(state.cache_dir));

    // Settings, system and assets.
    // GET /settings.
    r.get("/api/health", with_state(state, health));
    // GET and POST /system/config, POST /system/open, /system/restart, /system/quit.
    // GET /assets/{name}.

    r.layer(http::guard);
    return std::make_shared<const http::Application>(std::move(r));
}

}  // namespace gf::handlers
