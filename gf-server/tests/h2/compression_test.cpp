// Pages, scripts and style sheets go gzipped to a client that accepts it, on
// both protocols, and say that they vary by it; images and event streams go
// as they are.
#include "../http/serve_fixture.hpp"
#include "h2_client.hpp"

#include "curator/pipeline/curator.hpp"
#include "handlers/app_state.hpp"
#include "handlers/routes.hpp"
#include "handlers/system/assets.hpp"
#include "http/compression.hpp"
#include "http/router.hpp"
#include "support/http_client_test.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

namespace {

namespace http = gf::http;
using namespace std::chrono_literals;

std::optional<std::string> gunzip(std::string_view in) {
    z_stream z{};
    if (inflateInit2(&z, 31) != Z_OK) return std::nullopt;
    std::string out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        char buf[16384];
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

struct Seen {
    long status = 0;
    std::optional<std::string> encoding, vary;
    std::string body;
};

class Compression : public ::testing::Test {
protected:
    static std::shared_ptr<const http::Application> router(const std::filesystem::path& cache) {
        gf::AppState state;
        state.cache_dir = cache;
        state.info = std::make_shared<gf::AppInfo>();
        state.curator = gf::curator::make_curator(nullptr);
        return gf::handlers::build_router(state);
    }
    gf::test::TempDir cache{"gf-compression-cache"};
    std::string jpeg = std::string(20000, 'j');
    std::unique_ptr<gf::test::TestServer> server;
    void SetUp() override {
        gf::test::write_file(cache.path() / "a.jpg", jpeg);
        server = std::make_unique<gf::test::TestServer>(router(cache.path()));
    }
    Seen get(bool h2, const std::string& target, const std::string& accept) {
        if (!h2) {
            gf::test::HttpRequestSpec spec{.target = target};
            if (!accept.empty()) spec.headers.emplace_back("Accept-Encoding", accept);
            auto r = gf::test::http_request(server->port(), spec);
            if (!r) return {};
            return {static_cast<long>(r->status), r->header("content-encoding"), r->header("vary"), r->body};
        }
        gf::test::H2Spec spec{.target = target};
        if (!accept.empty()) spec.headers.push_back("Accept-Encoding: " + accept);
        auto t = gf::test::fetch(server->port(), spec);
        if (t->result != CURLE_OK || t->http_version() != CURL_HTTP_VERSION_2_0) return {};
        return {t->status(), t->header("content-encoding"), t->header("vary"), t->body};
    }
};

TEST_F(Compression, TextRepliesAreGzippedWhenAcceptedAndSayTheyVary) {
    const std::string style(*gf::handlers::served_asset("style.css"));
    const std::string triage(*gf::handlers::served_asset("triage.js"));
    struct Case {
        std::string target, accept;
        bool gzipped;
        std::string whole;  // what the body is, decoded; empty: not checked
    };
    const std::vector<Case> cases = {
        {"/assets/style.css", "gzip, deflate, br", true, style},
        {"/assets/style.css", "", false, style},
        {"/assets/style.css", "gzip;q=0, deflate", false, style},
        {"/assets/style.css", "br;q=1.0, *;q=0.1", true, style},
        {"/assets/style.css", "identity", false, style},
        {"/assets/style.css", "*, gzip;q=0", false, style},
        {"/assets/triage.js", "GZIP", true, triage},  // its imports versioned when loaded
        {"/", "gzip", true, ""},
        {"/settings", "gzip", true, ""},
        {"/", "", false, ""},
    };
    for (bool h2 : {false, true}) {
        for (const auto& k : cases) {
            SCOPED_TRACE(k.target + " [" + k.accept + "]" + (h2 ? " h2c" : " HTTP/1.1"));
            Seen s = get(h2, k.target, k.accept);
            ASSERT_EQ(s.status, 200);
            EXPECT_EQ(s.vary, "Accept-Encoding");
            EXPECT_EQ(s.encoding.has_value(), k.gzipped);
            std::optional<std::string> whole = k.gzipped ? gunzip(s.body) : std::optional<std::string>(s.body);
            ASSERT_TRUE(whole);
            if (!k.whole.empty()) { EXPECT_EQ(*whole, k.whole); }
            if (k.gzipped) {
                EXPECT_EQ(s.encoding, "gzip");
                EXPECT_LT(s.body.size(), whole->size() / 2);
            }
        }
    }
}

TEST_F(Compression, ImagesAndEventStreamsGoAsTheyAre) {
    for (bool h2 : {false, true}) {
        SCOPED_TRACE(h2 ? "h2c" : "HTTP/1.1");
        Seen image = get(h2, "/cache/a.jpg", "gzip");
        EXPECT_EQ(image.status, 200);
        EXPECT_FALSE(image.encoding);
        EXPECT_FALSE(image.vary);
        EXPECT_EQ(image.body, jpeg);
    }
    // The first event arrives at once, unencoded.
    gf::test::HttpConnection conn(server->port(), 10s);
    ASSERT_TRUE(conn.send("GET /curate/events HTTP/1.1\r\nHost: localhost\r\nAccept-Encoding: gzip\r\n\r\n"));
    auto head = conn.read_head();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200u);
    EXPECT_FALSE(head->header("content-encoding"));
    auto chunk = conn.read_chunk();
    ASSERT_TRUE(chunk);
    EXPECT_NE(chunk->find("data:"), std::string::npos) << *chunk;
}

}  // namespace
