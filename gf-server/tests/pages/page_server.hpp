#pragma once
// The whole router served on a loopback port with a state that has only what
// the pages and assets need: they read nothing of it.
#include "../http/serve_fixture.hpp"

#include "handlers/app_state.hpp"
#include "handlers/routes.hpp"
#include "support/http_client_test.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gf::pages::test {

class PageServer {
public:
    PageServer() {
        AppState state;
        state.cache_dir = cache_.path();
        state.info = std::make_shared<AppInfo>();
        server_ = std::make_unique<gf::test::TestServer>(handlers::build_router(state));
    }

    gf::test::HttpReply get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
        gf::test::HttpRequestSpec spec;
        spec.target = target;
        spec.headers = std::move(headers);
        auto reply = gf::test::http_request(server_->port(), spec);
        if (!reply) throw std::runtime_error("no reply to GET " + target);
        return *reply;
    }

private:
    gf::test::TempDir cache_{"gf-pages-cache"};
    std::unique_ptr<gf::test::TestServer> server_;
};

// Position of the first header of that name (case-insensitive), if any.
inline std::optional<std::size_t> header_index(const gf::test::HttpReply& r, std::string_view name) {
    for (std::size_t i = 0; i < r.headers.size(); ++i) {
        const auto& n = r.headers[i].first;
        if (n.size() == name.size() &&
            std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
            return i;
    }
    return std::nullopt;
}

}  // namespace gf::pages::test
