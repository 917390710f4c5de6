// The protective headers: every page (HTTP/1.1 and h2c) carries the policy,
// X-Frame-Options and nosniff; every other reply, errors included, carries
// nosniff and no page policy.
#include "../http/serve_fixture.hpp"
#include "h2_client.hpp"

#include "handlers/app_state.hpp"
#include "handlers/routes.hpp"
#include "http/response.hpp"
#include "support/http_client_test.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// Spelled out here a second time, so a change to the server's own constant fails the first test
// until this copy is changed too. The two literals join into one string, which is why the first
// ends in a space.
constexpr const char* policy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; connect-src 'self'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

class PageHeaders : public ::testing::Test {
protected:
    static std::shared_ptr<const gf::http::Application> router(const std::filesystem::path& cache) {
        gf::AppState state;
        state.cache_dir = cache;
        state.info = std::make_shared<gf::AppInfo>();
        return gf::handlers::build_router(state);
    }
    // Declared before the server, whose initializer takes its path; members go in reverse order,
    // so the server is gone before its folder is.
    gf::test::TempDir cache{"gf-headers-cache"};
    gf::test::TestServer server{router(cache.path())};

    // An empty optional means the header was absent, which differs from a header with an empty
    // value. Status 0 stands for a request that failed.
    struct Seen {
        long status = 0;
        std::optional<std::string> type, csp, frame, nosniff;
    };
    Seen h1(const std::string& target) {
        gf::test::HttpRequestSpec spec;
        spec.target = target;
        auto r = gf::test::http_request(server.port(), spec);
        if (!r) return {};
        return {static_cast<long>(r->status), r->header("Content-Type"), r->header("Content-Security-Policy"),
                r->header("X-Frame-Options"), r->header("X-Content-Type-Options")};
    }
    // A reply over another HTTP version counts as a failure, so a fallback to HTTP/1.1 cannot pass
    // for h2c.
    Seen h2(const std::string& target) {
        auto t = gf::test::fetch(server.port(), {.target = target});
        if (t->result != CURLE_OK || t->http_version() != CURL_HTTP_VERSION_2_0) return {};
        return {t->status(), t->header("content-type"), t->header("content-security-policy"),
                t->header("x-frame-options"), t->header("x-content-type-options")};
    }
};

TEST_F(PageHeaders, EveryPageRouteCarriesThePolicyNoFramingAndNosniffOnBothProtocols) {
    EXPECT_EQ(std::string(gf::http::content_security_policy), policy);
    for (std::string target : {"/", "/filter", "/library", "/triage", "/train", "/settings"}) {
        for (int proto = 1; proto <= 2; ++proto) {
            SCOPED_TRACE(target + (proto == 1 ? " HTTP/1.1" : " h2c"));
            Seen s = proto == 1 ? h1(target) : h2(target);
            EXPECT_EQ(s.status, 200);
            // Has to stop the test, since the next line dereferences the optional.
            ASSERT_TRUE(s.type);
            EXPECT_TRUE(s.type->starts_with("text/html"));
            EXPECT_EQ(s.csp, policy);
            EXPECT_EQ(s.frame, "DENY");
            EXPECT_EQ(s.nosniff, "nosniff");
        }
    }
}

TEST_F(PageHeaders, EveryOtherReplyCarriesNosniffAndNoPagePolicy) {
    struct Case {
        std::string target;
        long status;
    };
    const std::vector<Case> cases = {
        {"/api/health", 200},            // JSON
        {"/assets/style.css", 200},      // an asset
        {"/assets/common.js", 200},      // a module
        {"/assets/missing.css", 404},    // empty error
        {"/assets/%FF.css", 400},        // router error in text
        {"/general", 308},               // redirect
    };
    for (const auto& c : cases) {
        for (int proto = 1; proto <= 2; ++proto) {
            SCOPED_TRACE(c.target + (proto == 1 ? " HTTP/1.1" : " h2c"));
            Seen s = proto == 1 ? h1(c.target) : h2(c.target);
            EXPECT_EQ(s.status, c.status);
            EXPECT_EQ(s.nosniff, "nosniff");
            // Both would also hold for a failed request, because Seen starts empty; the status and
            // nosniff checks above catch that case.
            EXPECT_FALSE(s.csp);
            EXPECT_FALSE(s.frame);
        }
    }
}

// Speaks over a raw socket to send a request that is refused for its framing, not for its target.
TEST_F(PageHeaders, TheConnectionsOwnErrorRepliesCarryNosniff) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    // With gzip as the only transfer coding and no chunked after it, the length of the body cannot
    // be known.
    const std::string bad = "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n";
    asio::write(sock, asio::buffer(bad));
    std::string reply;
    boost::system::error_code ec;
    // Reads until an error, normally end of stream, so the test relies on the server closing the
    // connection after the reply.
    for (char buf[4096];;) {
        auto n = sock.read_some(asio::buffer(buf), ec);
        if (ec) break;
        reply.append(buf, n);
    }
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 ")) << reply;
    // The line breaks on both sides pin the whole header line, so a longer value would not match.
    EXPECT_NE(reply.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << reply;
}

}  // namespace
