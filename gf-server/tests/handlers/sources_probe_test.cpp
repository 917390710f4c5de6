/*
 * Exercises the source listing and the probe endpoint over HTTP, with scripted sources next to the
 * built-in Kemono one. Tests set what a scripted source will answer, send a request, then compare
 * the reply with the list of URLs that source was asked to probe. That list shows whether a
 * request was refused before reaching a source. Kemono runs its real code against the server's
 * fake upstream, whose routes the CurateProbe fixture sets up.
 */
#include "curate_server.hpp"
#include "support/image_bytes.hpp"

namespace gf::handlers::test {
namespace {

namespace json = boost::json;
using gf::test::FakeReply;

// A source whose answers the test sets; records what it was asked to probe.
class ScriptedSource final : public client::Source {
public:
    ScriptedSource(std::string name, client::SourceCapabilities caps) : name_(std::move(name)), caps_(caps) {}

    std::string name() const override { return name_; }
    client::SourceCapabilities capabilities() const override { return caps_; }
    // The requested name is ignored, so the answer is the same as from capabilities().
    client::SourceCapabilities capabilities_for(std::optional<std::string_view>) const override { return caps_; }
    std::vector<std::string> source_names() const override { return {name_}; }
    // No pause between pages, so tests do not wait.
    std::uint64_t min_page_delay_ms() const override { return 0; }
    asio::awaitable<client::Result<client::SearchPage>> search(client::SearchQuery, std::uint64_t) override {
        co_return search_result;
    }
    // Image fetching has no scripted answer: it fails with a transport error whatever the item.
    asio::awaitable<client::Result<client::FetchedImage>> fetch_image(const client::SourceItem&, bool) override {
        co_return std::unexpected(client::ClientError::transport("not here"));
    }
    // The URL is recorded before the answer is given, so a probe that fails still leaves its trace
    // in the list.
    asio::awaitable<client::Result<client::ProbeOutcome>> probe(const std::string& url) override {
        probed.push_back(url);
        co_return probe_result;
    }
    std::vector<std::string> warnings() const override { return notes; }

    // The defaults are successes: an empty page and an empty probe outcome. The server shares this
    // object with the test, so a value set between two requests applies to the next one.
    client::Result<client::SearchPage> search_result = client::SearchPage{};
    std::vector<std::string> notes;
    client::Result<client::ProbeOutcome> probe_result = client::ProbeOutcome{};
    std::vector<std::string> probed;

private:
    std::string name_;
    client::SourceCapabilities caps_;
};

// The second item points at another host, so a probe that picked anything but the first item would
// show up in the target.
client::SearchPage page_with(std::string url) {
    client::SearchPage p;
    client::SourceItem it;
    it.id = "x:1";
    it.image_url = std::move(url);
    p.items.push_back(it);
    p.items.push_back(client::SourceItem{"x:2", "http://other/2.jpg", "jpg", {}, {}});
    return p;
}

// The whole body is compared as text, which fixes key order and the sorting by name, with kemono
// between the two added sources. The first capability flag appears as supports_text and the second
// as supports_single_tag. The `warnings` key is present only for the source that has notes.
TEST(CurateSources, ListsEverySourceSortedWithCapabilitiesAndDefault) {
    ServerOptions opts;
    opts.extra_sources["pixiv"] = std::make_shared<ScriptedSource>("pixiv", client::SourceCapabilities{false, true});
    auto da = std::make_shared<ScriptedSource>("deviantart", client::SourceCapabilities{false, false});
    da->notes = {"the rotated refresh token could not be saved"};
    opts.extra_sources["deviantart"] = da;
    CurateServer server(opts);
    auto reply = server.get("/curate/sources");
    ASSERT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body,
              R"({"default":"kemono","detail":[)"
              R"({"is_default":false,"name":"deviantart","supports_single_tag":false,"supports_text":false,)"
              R"("warnings":["the rotated refresh token could not be saved"]},)"
              R"({"is_default":true,"name":"kemono","supports_single_tag":true,"supports_text":true},)"
              R"({"is_default":false,"name":"pixiv","supports_single_tag":true,"supports_text":false}],)"
              R"("sources":["deviantart","kemono","pixiv"]})");
}

class CurateProbe : public ::testing::Test {
protected:
    // The extra sources go into the options before the server is constructed from them. The fake
    // upstream lists one post whose file path is `/ab/a.jpg` and serves the matching image under
    // `/thumbnail/data`, so Kemono can complete both its sample search and its probe.
    void SetUp() override {
        ServerOptions opts;
        opts.extra_sources["deviantart"] = da;
        opts.extra_sources["pixiv"] = px;
        server_ = std::make_unique<CurateServer>(opts);
        auto& up = server_->up;
        up.on("*", "/api/v1/posts",
              FakeReply::json(R"({"posts":[{"id":"7","user":"u1","service":"patreon","title":"t",)"
                              R"("file":{"name":"a.jpg","path":"/ab/a.jpg"}}]})"));
        up.on("*", "/thumbnail/data/ab/a.jpg", FakeReply::text(gf::test::jpeg_bytes("JPEGBYTES"), 200, "image/jpeg"));
    }
    CurateServer& server() { return *server_; }

    // The fixture keeps its own pointers so that a test can script the sources after the server
    // has taken them.
    std::shared_ptr<ScriptedSource> da = std::make_shared<ScriptedSource>("deviantart", client::SourceCapabilities{});
    std::shared_ptr<ScriptedSource> px = std::make_shared<ScriptedSource>("pixiv", client::SourceCapabilities{});
    std::unique_ptr<CurateServer> server_;
};

TEST_F(CurateProbe, WithoutQueryEachSourceProbesItsFirstSample) {
    da->search_result = page_with("http://da.example/1.jpg");
    da->probe_result = client::ProbeOutcome{"http://da.example/final.jpg", {{"http://da.example/1.jpg", "ok"}}, 12};
    // A failed sample search must not stop the other sources, and it leaves this one with nothing
    // to probe.
    px->search_result = std::unexpected(client::ClientError::upstream(503, "busy"));

    auto reply = server().get("/curate/probe");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    auto v = json::parse(reply.body).as_object();
    // The overall flag needs every source to succeed: here two complete and one fails, so it is
    // false although the status is 200.
    EXPECT_EQ(v.at("ok"), false);
    auto& results = v.at("results").as_array();
    ASSERT_EQ(results.size(), 3u);

    auto& d = results[0].as_object();
    EXPECT_EQ(d.at("source"), "deviantart");
    EXPECT_EQ(d.at("stage"), "complete");
    EXPECT_EQ(d.at("ok"), true);
    // The target is the sample's own URL, while final_url comes from the probe outcome; the two
    // differ here so that a mix-up would be noticed.
    EXPECT_EQ(d.at("target"), "http://da.example/1.jpg");
    EXPECT_EQ(d.at("final_url"), "http://da.example/final.jpg");
    EXPECT_EQ(d.at("bytes"), 12);
    EXPECT_EQ(d.at("attempts"), json::parse(R"([{"outcome":"ok","url":"http://da.example/1.jpg"}])"));
    // The duration varies from run to run, so only its being an integer is checked, whichever
    // integer kind the JSON parser picked.
    EXPECT_TRUE(d.at("time_ms").is_uint64() || d.at("time_ms").is_int64());
    EXPECT_FALSE(d.contains("error"));

    // The real Kemono source against the fake archive: sample search, then its own probe.
    auto& k = results[1].as_object();
    EXPECT_EQ(k.at("source"), "kemono");
    EXPECT_EQ(k.at("stage"), "complete") << reply.body;
    EXPECT_EQ(k.at("bytes"), gf::test::jpeg_bytes("JPEGBYTES").size());
    // Only the path is checked, which leaves the host of the candidate URL open.
    EXPECT_NE(k.at("target").as_string().find("/ab/a.jpg"), json::string::npos);

    auto& p = results[2].as_object();
    EXPECT_EQ(p.at("stage"), "sample_lookup");
    EXPECT_EQ(p.at("error"), "source.search: upstream returned 503: busy");
    // The exact size shows that fields such as target, attempts and time_ms are left out when no
    // probe took place.
    EXPECT_EQ(p.size(), 4u);  // error, ok, source, stage
    EXPECT_TRUE(px->probed.empty());
}

// Source names are matched with case, and an empty name is looked up like any other and not found.
// URL refusals share the stage `unreachable` with real connection failures, so only the error text
// tells them apart.
TEST_F(CurateProbe, NamedSourceAndGivenUrl) {
    struct Case {
        std::string query;
        std::string want_stage;
        std::string want_error;
    };
    // Only the valid http row gets this answer; the other pixiv rows must be refused before the
    // source is called.
    px->probe_result = std::unexpected(client::ClientError::transport("connection refused"));
    // The scheme rows cover upper case and forms without `//`, such as `file:/etc/passwd`, so
    // looking for `://` alone would not be enough. Control characters are tested after percent
    // decoding: `%00` is plain text in the query and a NUL only once decoded. The path row shows
    // that this rule also holds for a URL without a scheme.
    const Case cases[] = {
        {"source=nosuch", "unknown_source", "no source named `nosuch`"},
        {"source=Kemono", "unknown_source", "no source named `Kemono`"},
        {"source=", "unknown_source", "no source named ``"},
        {"source=pixiv&url=http%3A%2F%2Fimg.example%2Fz.png", "unreachable", "connection refused"},
        {"source=pixiv&url=file%3A%2F%2F%2Fetc%2Fpasswd", "unreachable", "only http and https URLs can be probed"},
        {"source=pixiv&url=file%3A%2Fetc%2Fpasswd", "unreachable", "only http and https URLs can be probed"},
        {"source=pixiv&url=FTP%3A%2F%2Fimg.example%2Fz.png", "unreachable", "only http and https URLs can be probed"},
        {"source=pixiv&url=javascript%3Aalert(1)", "unreachable", "only http and https URLs can be probed"},
        {"source=kemono&url=gopher%3A%2F%2Fx%2Fab%2Fa.jpg", "unreachable", "only http and https URLs can be probed"},
        // A NUL would end the URL early: /a\0b.png probed as /a.
        {"source=pixiv&url=http%3A%2F%2Fimg.example%2Fa%00b.png", "unreachable", "the URL holds a control character"},
        {"source=kemono&url=%2Fab%2Fa%0D%0Ab.png", "unreachable", "the URL holds a control character"},
    };
    for (const auto& c : cases) {
        // The extra parameter is added to each row to show that unknown names are tolerated.
        auto v = server().get_json("/curate/probe?" + c.query + "&ignored=1").as_object();
        ASSERT_EQ(v.at("results").as_array().size(), 1u) << c.query;
        auto& r = v.at("results").as_array()[0].as_object();
        EXPECT_EQ(v.at("ok"), false) << c.query;
        EXPECT_EQ(r.at("stage"), json::value(c.want_stage)) << c.query;
        EXPECT_EQ(r.at("error"), json::value(c.want_error)) << c.query;
    }
    // Only the http URL reached the source.
    EXPECT_EQ(px->probed, std::vector<std::string>{"http://img.example/z.png"});

    // An empty url counts as absent: the sample search runs.
    px->search_result = client::SearchPage{};
    auto empty = server().get_json("/curate/probe?source=pixiv&url=").as_object();
    EXPECT_EQ(empty.at("results").as_array()[0].at("error"), "no items returned from source.search(page 0)");

    // One URL without a source goes to every source.
    da->probed.clear();
    // Both lists are emptied first, because pixiv still holds the URL from the table above and the
    // checks below compare complete lists.
    px->probed.clear();
    px->probe_result = client::ProbeOutcome{"u", {}, 1};
    server().get("/curate/probe?url=http%3A%2F%2Fshared.example%2Fs.jpg");
    EXPECT_EQ(da->probed, std::vector<std::string>{"http://shared.example/s.jpg"});
    EXPECT_EQ(px->probed, std::vector<std::string>{"http://shared.example/s.jpg"});
}

TEST_F(CurateProbe, KemonoPathFormGoesToItsCandidates) {
    // A path has no scheme of its own: the Kemono source turns it into its
    // http candidate URLs, so it is probed like an absolute image URL.
    for (std::string path : {"/ab/a.jpg", "ab/a.jpg", "/data/ab/a.jpg"}) {
        // Clearing the request log makes the count below belong to this spelling alone.
        server().up.clear_requests();
        auto v = server().get_json("/curate/probe?source=kemono&url=" + path).as_object();
        auto& r = v.at("results").as_array().at(0).as_object();
        EXPECT_EQ(v.at("ok"), true) << path << " " << json::serialize(v);
        EXPECT_EQ(r.at("stage"), "complete") << path;
        // The reply repeats the path as it was given, not the candidate URL that answered.
        EXPECT_EQ(r.at("target"), json::value(path));
        EXPECT_EQ(r.at("bytes"), gf::test::jpeg_bytes("JPEGBYTES").size());
        // The three spellings must lead to the same upstream path, and each must request it
        // exactly once.
        EXPECT_EQ(server().up.requests_to("/thumbnail/data/ab/a.jpg").size(), 1u) << path;
    }
}

// This endpoint rejects a repeated parameter, while `/curate/parse` takes the first `dork`. The
// request fails while the query is being read, so no source is called.
TEST_F(CurateProbe, DuplicateParametersAreRefusedByTheQueryReader) {
    auto reply = server().get("/curate/probe?url=a&url=b");
    EXPECT_EQ(reply.status, 400u);
    EXPECT_TRUE(reply.body.starts_with("Failed to deserialize query string")) << reply.body;
    EXPECT_TRUE(da->probed.empty());
}

TEST_F(CurateProbe, RequestsFromOtherSitesAreRefused) {
    // An Origin includes the port, so the accepted value is built from the port this server
    // listens on.
    const std::string host = "localhost:" + std::to_string(server().port());
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned want;
    };
    // `same-site` is refused along with `cross-site`, since another host of the same site is still
    // a different origin. An opaque `null` Origin is refused too. A request with neither header
    // passes, as command-line clients normally send none, and so does `none`, which browsers send
    // for addresses the user enters directly.
    const Case cases[] = {
        {{{"Sec-Fetch-Site", "cross-site"}}, 403},
        {{{"Sec-Fetch-Site", "same-site"}}, 403},
        {{{"Origin", "http://evil.example"}}, 403},
        {{{"Origin", "null"}}, 403},
        {{{"Origin", "http://" + host}, {"Sec-Fetch-Site", "same-origin"}}, 200},
        {{{"Sec-Fetch-Site", "none"}}, 200},
        {{}, 200},
    };
    // A sample search that finds nothing is reported inside the results, so accepted rows still
    // answer 200 without any probe being scripted.
    da->search_result = client::SearchPage{};
    px->search_result = client::SearchPage{};
    for (const auto& c : cases) {
        auto reply = server().get("/curate/probe?source=pixiv", c.headers);
        // The last row has no headers, so the first one may only be printed after checking that it
        // exists.
        EXPECT_EQ(reply.status, c.want) << (c.headers.empty() ? "" : c.headers[0].second);
        if (c.want == 403) {
            EXPECT_EQ(reply.body, "Cross-site request refused");
        }
    }
    EXPECT_TRUE(da->probed.empty());
}

}  // namespace
}  // namespace gf::handlers::test
