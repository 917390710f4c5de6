#pragma once
// The whole router served in-process on a loopback port, with a real catalog
// in a temp folder, the Kemono source pointed at a fake archive, and a
// curator whose registry tests can fill directly.
#include "handlers/app_state.hpp"
#include "curator/pipeline/curator.hpp"
#include "gf/client/multi.hpp"
#include "gf/client/source/kemono.hpp"
#include "handlers/routes.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "store/catalog.hpp"
#include "../served_app.hpp"
#include "../sse_client.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_client_test.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace gf::handlers::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct ServerOptions {
    std::optional<std::chrono::steady_clock::duration> keep_alive;
    std::shared_ptr<worker::PyWorker> worker;
    // Extra sources next to "kemono" (by name).
    std::map<std::string, std::shared_ptr<client::Source>> extra_sources;
};

class CurateServer : public gf::test::ServedApp {
public:
    explicit CurateServer(ServerOptions opts = {}) {
        auto cfg = client::ClientConfig::defaults();
        cfg.api_base_url = boost::urls::url(up.origin());
        cfg.min_page_delay_ms = 0;
        cfg.request_timeout_secs = 20;
        cfg.image_fetch_timeout_secs = 20;
        cfg.max_retries = 0;
        auto kemono = client::KemonoSource::create(io().get_executor(), cfg);
        if (!kemono) throw std::runtime_error(kemono.error().text());
        (*kemono)->inner()->backoff_unit = 1ms;
        state.source_map["kemono"] = *kemono;
        for (auto& [name, s] : opts.extra_sources) state.source_map[name] = s;
        state.default_source = "kemono";
        auto multi = client::MultiSource::create(state.source_map, "kemono");
        if (!multi) throw std::runtime_error(multi.error());
        state.sources = *multi;
        state.cache_dir = dir / "cache";
        state.datasets_dir = dir / "datasets";
        std::filesystem::create_directories(state.cache_dir);
        std::filesystem::create_directories(state.datasets_dir);
        auto catalog = store::open_catalog(dir / "catalog.db");
        if (!catalog) throw std::runtime_error(catalog.error());
        state.catalog = *catalog;
        state.curator = curator::make_curator(opts.worker);
        state.info = std::make_shared<AppInfo>();
        state.shutdown = std::make_shared<async::LatchedNotifier>();

        http::ServeOptions serve_opts;
        serve_opts.keep_alive = opts.keep_alive;
        serve(state, serve_opts);
    }

    ~CurateServer() { stop(); }

    gf::test::TempDir dir{"gf-curateapi"};
    AppState state;
    // Last, so its threads are joined before the sources' sockets close: a
    // socket number it used is then reused and closed in a known order.
    gf::test::FakeUpstream up;
};

using gf::test::SseClient;
using gf::test::SseMessage;

}  // namespace gf::handlers::test
