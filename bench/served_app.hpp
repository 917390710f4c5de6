#pragma once
// The whole router served in this process for the benches: a curator with
// no worker and a cache in a temp folder. Unlike the tests' runtime calls,
// run() has no time limit: a bench's run takes what it takes.
#include "../gf-server/tests/served_app.hpp"

#include "curator/pipeline/curator.hpp"
#include "handlers/app_state.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

#include <memory>
#include <string_view>

namespace gf::bench {

struct Server : gf::test::ServedApp {
    gf::test::TempDir dir;
    gf::AppState state;

    explicit Server(std::string_view temp_prefix) : dir(temp_prefix) {
        state.cache_dir = dir.path();
        state.curator = gf::curator::make_curator(nullptr);
        state.info = std::make_shared<gf::AppInfo>();
        serve(state);
    }
    ~Server() { stop(); }

    template <typename T>
    T run(boost::asio::awaitable<T> aw) {
        return gf::test::run_on(io(), std::move(aw));
    }
};

}  // namespace gf::bench
