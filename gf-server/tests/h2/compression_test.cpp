// Pages, scripts and style sheets go in brotli or gzip to a client that
// accepts it, on both protocols, and say that they vary by it; images and
// event streams go as they are.
#include "../http/serve_fixture.hpp"
#include "h2_client.hpp"

#include "curator/pipeline/curator.hpp"
#include "handlers/app_state.hpp"
#include "handlers/routes.hpp"
#include "handlers/system/assets.hpp"
#include "http/compression.hpp"
#include "http/router.hpp"
#include "pages/embedded.hpp"
#include "pages/render.hpp"
#include "support/http_client_test.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <brotli/decode.h>
#include <zlib.h>

namespace {

namespace http = gf::http;
using namespace std::chrono_literals;

// Unpacks a whole gzip stream, or gives nullopt if it is damaged or cut short. The 31 is zlib's
// largest window, 15, plus 16 for a gzip wrapper, so a bare zlib stream is refused as well.
std::optional<std::string> gunzip(std::string_view in) {
    z_stream z{};
    if (inflateInit2(&z, 31) != Z_OK) return std::nullopt;
    std::string out;
    // zlib declares next_in without const, though inflate does not write to its input.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    // Z_OK means there is more to do. Input that ends early makes inflate return an error code,
    // which leaves the loop and fails the Z_STREAM_END check below.
    while (rc == Z_OK) {
        char buf[16384];
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        // What inflate left unused is taken off the buffer size: 20000 bytes of output come as
        // 16384 and then 3616.
        out.append(buf, sizeof buf - z.avail_out);
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

// The brotli counterpart of gunzip, with the same nullopt on failure.
std::optional<std::string> unbrotli(std::string_view in) {
    BrotliDecoderState* d = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!d) return std::nullopt;
    std::string out;
    std::size_t avail_in = in.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
    // Starts as "needs more output" so that the loop is entered. A truncated body ends it with
    // "needs more input", which is not success, since all the input was given at the start.
    BrotliDecoderResult rc = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::uint8_t buf[16384];
        std::size_t avail_out = sizeof buf;
        std::uint8_t* next_out = buf;
        rc = BrotliDecoderDecompressStream(d, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
    }
    BrotliDecoderDestroyInstance(d);
    // Bytes left over after the end of the stream count as failure too. The decoder is already
    // destroyed, so neither return leaks it.
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
    return out;
}

// The body as it was before its Content-Encoding.
std::optional<std::string> decoded(const std::optional<std::string>& encoding, const std::string& body) {
    // No coding leaves the body as it is, and one other than gzip or br gives nullopt, which fails
    // the caller's assertion.
    if (!encoding) return body;
    if (*encoding == "gzip") return gunzip(body);
    if (*encoding == "br") return unbrotli(body);
    return std::nullopt;
}

// One reply reduced to what these tests compare. A status of 0 means that no usable reply came.
struct Seen {
    long status = 0;
    std::optional<std::string> encoding, vary;
    std::string body;
};

// Runs the application's real router on a test server. The server is declared after the cache
// directory, so it is destroyed first and does not outlive the files it serves.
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
    // One byte repeated 20000 times would shrink to almost nothing, so an unencoded reply shows
    // that the image type was the reason.
    std::string jpeg = std::string(20000, 'j');
    std::unique_ptr<gf::test::TestServer> server;
    void SetUp() override {
        gf::test::write_file(cache.path() / "a.jpg", jpeg);
        server = std::make_unique<gf::test::TestServer>(router(cache.path()));
    }
    // Sends the same GET over either protocol and reduces both kinds of reply to a Seen. An empty
    // accept sends no Accept-Encoding header at all, which differs from sending one with no value.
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
        // A reply that did not come over HTTP/2 is treated as a failure, so the h2c rows cannot
        // pass on HTTP/1.1.
        if (t->result != CURLE_OK || t->http_version() != CURL_HTTP_VERSION_2_0) return {};
        return {t->status(), t->header("content-encoding"), t->header("vary"), t->body};
    }
};

TEST_F(Compression, TextRepliesGoInTheCodingTheClientPrefersAndSayTheyVary) {
    const std::string style(*gf::handlers::served_asset("style.css"));
    const std::string triage(*gf::handlers::served_asset("triage.js"));
    struct Case {
        std::string target, accept;
        std::optional<std::string> coding;  // none: sent as it is
        std::string whole;  // what the body is, decoded; empty: the target's identity reply
    };
    const std::optional<std::string> br = "br", gz = "gzip", none;
    // The highest q wins, q=0 forbids a coding, and "*" speaks for codings not named. So
    // "br;q=0.5, gzip;q=0.8" gives gzip, and "*, gzip;q=0" leaves br. Identity wins when it is
    // named with a higher q than br. Names and the q itself are matched without regard to case,
    // and x-gzip is answered as gzip.
    const std::vector<Case> cases = {
        {"/assets/style.css", "gzip, deflate, br", br, style},  // a tie goes to brotli
        {"/assets/style.css", "", none, style},
        {"/assets/style.css", "gzip;q=0, deflate", none, style},
        {"/assets/style.css", "br;q=1.0, *;q=0.1", br, style},
        {"/assets/style.css", "identity", none, style},
        {"/assets/style.css", "*, gzip;q=0", br, style},
        {"/assets/style.css", "*;q=0", none, style},
        {"/assets/style.css", "br;q=0", none, style},
        {"/assets/style.css", "br;q=0, gzip", gz, style},
        {"/assets/style.css", "gzip, br;q=0, *", gz, style},
        {"/assets/style.css", "br;q=0.5, gzip;q=0.8", gz, style},
        {"/assets/style.css", "gzip;q=0.5, br;q=0.8", br, style},
        {"/assets/style.css", "identity;q=1, br;q=0.5", none, style},
        {"/assets/style.css", "Br;Q=0.001", br, style},
        {"/assets/style.css", "x-gzip", gz, style},
        {"/assets/triage.js", "GZIP", gz, triage},  // its imports versioned when loaded
        {"/assets/triage.js", "br", br, triage},
        {"/", "gzip", gz, ""},
        {"/", "br", br, ""},
        {"/settings", "gzip, deflate, br", br, ""},
        {"/triage", "br;q=0, gzip;q=0.2", gz, ""},
        {"/", "", none, ""},
    };
    for (bool h2 : {false, true}) {
        for (const auto& k : cases) {
            SCOPED_TRACE(k.target + " [" + k.accept + "]" + (h2 ? " h2c" : " HTTP/1.1"));
            Seen s = get(h2, k.target, k.accept);
            ASSERT_EQ(s.status, 200);
            // Expected on identity replies as well, since a cache must know that another client
            // could get a different body.
            EXPECT_EQ(s.vary, "Accept-Encoding");
            EXPECT_EQ(s.encoding, k.coding);
            std::optional<std::string> whole = decoded(s.encoding, s.body);
            ASSERT_TRUE(whole);
            // Pages have no fixed text to compare with, so a second request without
            // Accept-Encoding supplies it. This needs a page to render the same twice in a row.
            EXPECT_EQ(*whole, k.whole.empty() ? get(h2, k.target, "").body : k.whole);
            // Requires real savings: a text of 10000 bytes must travel in fewer than 5000.
            if (k.coding) { EXPECT_LT(s.body.size(), whole->size() / 2); }
        }
    }
}

TEST_F(Compression, AssetsGoAsPackedAtBuildTime) {
    // Packed by the build step under the version the program serves them
    // with; otherwise the program would pack them again itself, and its
    // scripts' imports could name another version than its pages.
    ASSERT_EQ(gf::pages::packed_assets_version(), gf::pages::asset_version());
    std::size_t packed = 0;
    for (const auto& f : gf::pages::embedded_files()) {
        if (!f.name.starts_with("assets/") || !http::compressible_type(gf::handlers::asset_content_type(f.name)))
            continue;
        const std::string target = "/" + std::string(f.name);
        SCOPED_TRACE(target);
        Seen b = get(false, target, "br");
        Seen g = get(false, target, "gzip");
        ASSERT_EQ(b.encoding, "br");
        ASSERT_EQ(g.encoding, "gzip");
        // Equality with the embedded bytes shows that the packed copy is sent as it is. A fresh
        // compression could decode to the same text and still differ here.
        EXPECT_EQ(b.body, f.brotli);
        EXPECT_EQ(g.body, f.gzip);
        EXPECT_EQ(unbrotli(b.body), get(false, target, "").body);
        ++packed;
    }
    // Guards against a loop that skipped all files and so checked nothing.
    EXPECT_GT(packed, 0u);
}

TEST_F(Compression, ImagesAndEventStreamsGoAsTheyAre) {
    for (bool h2 : {false, true}) {
        for (const char* accept : {"gzip", "br", "br, gzip, *"}) {
            SCOPED_TRACE(std::string(accept) + (h2 ? " h2c" : " HTTP/1.1"));
            Seen image = get(h2, "/cache/a.jpg", accept);
            EXPECT_EQ(image.status, 200);
            EXPECT_FALSE(image.encoding);
            EXPECT_FALSE(image.vary);
            EXPECT_EQ(image.body, jpeg);
        }
    }
    // The first event arrives at once, unencoded.
    gf::test::HttpConnection conn(server->port(), 10s);
    ASSERT_TRUE(conn.send("GET /curate/events HTTP/1.1\r\nHost: localhost\r\nAccept-Encoding: br, gzip\r\n\r\n"));
    auto head = conn.read_head();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200u);
    EXPECT_FALSE(head->header("content-encoding"));
    auto chunk = conn.read_chunk();
    ASSERT_TRUE(chunk);
    EXPECT_NE(chunk->find("data:"), std::string::npos) << *chunk;
}

}  // namespace
