/*
 * Checks the fully assembled router over HTTP with a small application state: a version, a cache
 * folder with one file, and nothing else set. Each test starts its own server, sends plain
 * requests and compares status, headers and body, with the weight on the guard coming before
 * whatever would otherwise answer.
 */
#include "serve_fixture.hpp"

#include "handlers/routes.hpp"
#include "support/http_client_test.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace {

using gf::test::HttpRequestSpec;
using gf::test::http_request;

struct AppServer {
    // Declared before the server, so the folder is deleted after the server that reads from it has
    // stopped.
    gf::test::TempDir cache{"gf-http-cache"};
    std::unique_ptr<gf::test::TestServer> server;

    AppServer() {
        gf::AppState state;
        state.cache_dir = cache.path();
        auto info = std::make_shared<gf::AppInfo>();
        info->version = "1.0.0";
        state.info = info;
        gf::test::write_file(cache / "a.jpg", "jpegbytes");
        auto app = gf::handlers::build_router(state);
        server = std::make_unique<gf::test::TestServer>(app);
    }
    unsigned short port() const { return server->port(); }
};

TEST(AppRoutes, HealthAnswersOkAndTheVersion) {
    AppServer app;
    auto reply = http_request(app.port(), {.target = "/api/health"});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->header("content-type"), "application/json");
    EXPECT_EQ(reply->body, R"({"ok":true,"version":"1.0.0"})");

    // HEAD must announce the length of the body that GET sends, so the expected number is taken
    // from the GET reply.
    auto head = http_request(app.port(), {.method = "HEAD", .target = "/api/health"});
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200u);
    EXPECT_EQ(head->header("content-type"), "application/json");
    EXPECT_EQ(head->header("content-length"), std::to_string(reply->body.size()));
}

// Status 308 is permanent and, unlike 301, does not let a client change the method when it
// follows.
TEST(AppRoutes, GeneralRedirectsPermanentlyToTheCuratePage) {
    AppServer app;
    auto reply = http_request(app.port(), {.target = "/general"});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 308u);
    EXPECT_EQ(reply->header("location"), "/");
    EXPECT_EQ(reply->body, "");
}

TEST(AppRoutes, TheGuardAnswersBeforeRoutesCacheAndFallback) {
    AppServer app;
    // One target each for a route, a cached file, the fallback and a redirect: all four must give
    // the same refusal, whatever they would have answered.
    for (const char* target : {"/api/health", "/cache/a.jpg", "/no/such/path", "/general"}) {
        SCOPED_TRACE(target);
        HttpRequestSpec spec{.target = target};
        spec.headers = {{"Host", "evil.example:3000"}};
        auto refused = http_request(app.port(), spec);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 403u);
        EXPECT_EQ(refused->body, "Host not allowed");
        EXPECT_EQ(refused->header("content-type"), "text/plain; charset=utf-8");
    }
    // The same file under the usual Host is served, so the 403 above came from the guard and not
    // from a problem with the file.
    auto served = http_request(app.port(), {.target = "/cache/a.jpg"});
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200u);
    EXPECT_EQ(served->body, "jpegbytes");
    HttpRequestSpec post{.method = "POST", .target = "/api/health"};
    post.headers = {{"Origin", "http://elsewhere:1"}};
    auto cross = http_request(app.port(), post);
    // The text names the cross-origin check, so it is the foreign Origin that is turned away here
    // and not the Host.
    ASSERT_TRUE(cross);
    EXPECT_EQ(cross->status, 403u);
    EXPECT_EQ(cross->body, "Cross-origin request refused");
}

}  // namespace
