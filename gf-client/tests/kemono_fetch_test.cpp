/*
 * Checks how an image path becomes an ordered list of URLs, how the source walks that list until
 * one gives a whole image, and which bodies count as one. The path tests call the list functions
 * directly; the fetch tests use a fixture whose single server plays the archive's hosts as names
 * under localhost, so the recorded requests show the order of the walk. A failed candidate passes
 * control to the next, a redirect is put off until the rest are tried, and the last failure
 * becomes the error. Much of the text compared here is shown to users, so rewording a message
 * breaks these tests.
 */
#include "source/kemono/image_hosts.hpp"

#include "client_fixture.hpp"
#include "gf/client/image_body.hpp"
#include "support/image_bytes.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

using namespace gf::client;
using gf::client::test::KemonoFixture;
using gf::test::FakeReply;
using namespace std::chrono_literals;

namespace {

// Archive bodies must be whole images to count as fetched.
std::string png(std::string_view payload) { return gf::test::png_bytes(payload); }

// The image URL has a host that the fake server never plays, so a successful fetch proves that the
// hosts came from the configuration and just the path from the item. An empty path gives an empty
// source_path, which the fallback test needs.
SourceItem hit(std::string path, std::string id = "kemono:patreon:u:1:0") {
    SourceItem it;
    it.id = std::move(id);
    it.image_url = "https://elsewhere.example" + path;
    it.meta["source_path"] = path;
    return it;
}

// Keeps the order of arrival and leaves out scheme, port and query, so expected lists don't depend
// on the port the server was given.
std::vector<std::string> hosts_of(const std::vector<gf::test::RecordedRequest>& reqs) {
    std::vector<std::string> out;
    for (auto& r : reqs) out.push_back(r.host + r.path);
    return out;
}

}  // namespace

TEST(KemonoImagePaths, Normalise) {
    // The scheme, the host and a leading data directory are dropped, since the candidates add
    // /data themselves; a missing slash is added and a query is kept. A URL with no path after its
    // host is not recognised as one and is treated as a path whole.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"https://any.host/data/ab/file.png", "/ab/file.png"},
        {"ab/file.png", "/ab/file.png"},
        {"//data/ab/file.png", "/ab/file.png"},
        {"https://host.only", "/https://host.only"},
        {"http://h/x.png?s=1", "/x.png?s=1"},
    };
    for (auto& c : cases) EXPECT_EQ(kemono::normalise_image_path(c.in), c.out) << c.in;
    // Hosts are compared in lower case and keep their port; text without a scheme comes back
    // unchanged.
    EXPECT_EQ(kemono::host_of("HTTPS://N1.Kemono.CR:8443/x"), "n1.kemono.cr:8443");
    EXPECT_EQ(kemono::host_of("no-scheme/x"), "no-scheme/x");
}

TEST(KemonoImagePaths, CandidateOrder) {
    auto c = ClientConfig::defaults();
    // With false, the thumbnails come first, then the numbered nodes, and last the bare path on
    // the main host: 2 + 4 + 1 = 7 candidates.
    auto list = kemono::image_candidates(c, "/ab/cd/file.png", false);
    EXPECT_EQ(list, (std::vector<std::string>{
                        "https://img.kemono.cr/thumbnail/data/ab/cd/file.png",
                        "https://kemono.cr/thumbnail/data/ab/cd/file.png",
                        "https://n1.kemono.cr/data/ab/cd/file.png",
                        "https://n2.kemono.cr/data/ab/cd/file.png",
                        "https://n3.kemono.cr/data/ab/cd/file.png",
                        "https://n4.kemono.cr/data/ab/cd/file.png",
                        "https://kemono.cr/ab/cd/file.png",
                    }));
    // The total is shared among the candidates: 45 / 7 gives 6 seconds. Full resolution leaves 5
    // candidates, where 45 / 5 would be 9 but 8 is expected, and 1 / 7 would be 0 but 3 is
    // expected, so a share has a floor and a ceiling.
    EXPECT_EQ(kemono::attempt_limit_secs(45, list.size()), 6u);
    EXPECT_EQ(kemono::attempt_limit_secs(45, kemono::image_candidates(c, "/a.png", true).size()), 8u);
    EXPECT_EQ(kemono::attempt_limit_secs(1, 7), 3u);

    // A separate CDN base gives its scheme, host and port to the candidates, and its own path is
    // dropped. It also adds a /data URL on the bare CDN host, which the default list doesn't have.
    c.cdn_base_url = boost::urls::url("http://mirror.local:9000/ignored");
    // Node 1 is listed twice in a row and yields one URL, so a host isn't asked the same thing
    // twice running.
    c.cdn_nodes = {1, 1, 2};
    EXPECT_EQ(kemono::image_candidates(c, "/a.png", true),
              (std::vector<std::string>{"http://n1.mirror.local:9000/data/a.png", "http://n2.mirror.local:9000/data/a.png",
                                        "http://mirror.local:9000/data/a.png", "http://mirror.local:9000/a.png"}));
    // Here the repeat isn't adjacent and stays: n1, n2, n1 and the two URLs on the bare host make
    // 5. The node list in messages shows the repeat as well.
    c.cdn_nodes = {1, 2, 1};
    EXPECT_EQ(kemono::image_candidates(c, "/a.png", true).size(), 5u);
    EXPECT_EQ(kemono::cdn_node_list(c), "n1.mirror.local:9000, n2.mirror.local:9000, n1.mirror.local:9000");
}

// A mirror reached by its address: "n1.127.0.0.1" and the like are no hosts,
// and asking the resolver for them can take seconds per image.
TEST(KemonoImagePaths, AnAddressHasNoSubdomainCandidates) {
    // A null cdn means that the image hosts derive from the API base. The last case has an address
    // for the API but a name for the CDN, and gets its subdomains: what counts is the host the
    // images come from.
    struct Case {
        const char* api;
        const char* cdn;
        std::vector<std::string> want;
        const char* nodes;
    } cases[] = {
        {"http://127.0.0.1:8080", nullptr,
         {"http://127.0.0.1:8080/thumbnail/data/a.png", "http://127.0.0.1:8080/a.png"}, "127.0.0.1:8080"},
        {"https://kemono.cr", "http://[::1]:9000",
         {"http://[::1]:9000/thumbnail/data/a.png", "http://[::1]:9000/data/a.png", "http://[::1]:9000/a.png"},
         "[::1]:9000"},
        {"http://10.0.0.2", "http://mirror.local",
         {"http://img.mirror.local/thumbnail/data/a.png", "http://mirror.local/thumbnail/data/a.png",
          "http://n1.mirror.local/data/a.png", "http://mirror.local/data/a.png", "http://mirror.local/a.png"},
         "n1.mirror.local"},
    };
    for (auto& k : cases) {
        auto c = ClientConfig::defaults();
        c.api_base_url = boost::urls::url(k.api);
        if (k.cdn) c.cdn_base_url = boost::urls::url(k.cdn);
        // A node is configured in each case, so a list without n1 comes from the address check and
        // not from an empty setting.
        c.cdn_nodes = {1};
        EXPECT_EQ(kemono::image_candidates(c, "/a.png", false), k.want) << k.api;
        EXPECT_EQ(kemono::cdn_node_list(c), k.nodes) << k.api;
    }
}

TEST(KemonoFetch, FallsThroughCandidatesAndRemembersTheHost) {
    KemonoFixture f;
    // Just n3 has the file; the hosts before it answer 404 and the walk goes on.
    f.up.on("n3.localhost", "/data/ab/cd/file.png", FakeReply::text(png("PNGDATA"), 200, "image/png"));
    auto first = f.run(f.source->fetch_image(hit("/ab/cd/file.png"), false));
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->bytes, png("PNGDATA"));
    EXPECT_EQ(first->served_url, f.up.origin("n3.localhost") + "/data/ab/cd/file.png");
    EXPECT_FALSE(first->is_thumbnail);
    // Five requests in candidate order. n4 and the bare path are never asked, because the walk
    // stops at the first whole image.
    EXPECT_EQ(hosts_of(f.up.requests()),
              (std::vector<std::string>{"img.localhost/thumbnail/data/ab/cd/file.png",
                                        "localhost/thumbnail/data/ab/cd/file.png", "n1.localhost/data/ab/cd/file.png",
                                        "n2.localhost/data/ab/cd/file.png", "n3.localhost/data/ab/cd/file.png"}));
    auto r = f.up.requests().front();
    EXPECT_EQ(r.header("accept"), "image/*,*/*;q=0.8");
    // Without a referer in the item's meta, the archive's own origin is sent.
    EXPECT_EQ(r.header("referer"), f.up.origin());
    // The remembered host includes its port, since the candidates it is matched with carry one
    // too.
    EXPECT_EQ(f.source->last_good_host(), "n3.localhost:" + std::to_string(f.up.port()));

    f.up.clear_requests();
    f.up.on("n3.localhost", "/data/other.png", FakeReply::text(png("OTHER"), 200, "image/png"));
    // The remembered host now goes first, ahead of even the thumbnails, so one request is enough
    // where the first image took five.
    auto second = f.run(f.source->fetch_image(hit("/other.png"), false));
    ASSERT_TRUE(second);
    EXPECT_EQ(hosts_of(f.up.requests()), (std::vector<std::string>{"n3.localhost/data/other.png"}));
}

TEST(KemonoFetch, ThumbnailsAndFullResolution) {
    KemonoFixture f;
    f.up.on("img.localhost", "/thumbnail/data/a/b.jpg", FakeReply::text(png("THUMB")));
    f.up.on("n1.localhost", "/data/a/b.jpg", FakeReply::text(png("FULL")));
    auto thumb = f.run(f.source->fetch_image(hit("/a/b.jpg"), false));
    ASSERT_TRUE(thumb);
    EXPECT_TRUE(thumb->is_thumbnail);
    EXPECT_EQ(thumb->bytes, png("THUMB"));
    // Runs on the same source after the thumbnail host has served an image. Asking for full
    // resolution must still leave the thumbnails out, whatever worked last.
    auto full = f.run(f.source->fetch_image(hit("/a/b.jpg"), true));
    ASSERT_TRUE(full);
    EXPECT_FALSE(full->is_thumbnail);
    EXPECT_EQ(full->bytes, png("FULL"));
}

TEST(KemonoFetch, RefererFromMetaUnlessUnsafe) {
    KemonoFixture f;
    f.up.on("*", "/thumbnail/data/a.png", FakeReply::text(png("x")));
    auto item = hit("/a.png");
    item.meta["referer"] = "https://kemono.cr/patreon/user/1/post/2";
    ASSERT_TRUE(f.run(f.source->fetch_image(item, false)));
    EXPECT_EQ(f.up.requests().back().header("referer"), "https://kemono.cr/patreon/user/1/post/2");
    // A line break in the value would start a header of its own in the request. The item's referer
    // is then replaced by the default, and the image is still fetched.
    item.meta["referer"] = "https://x/\r\nX-Evil: 1";
    ASSERT_TRUE(f.run(f.source->fetch_image(item, false)));
    EXPECT_EQ(f.up.requests().back().header("referer"), f.up.origin());
    EXPECT_EQ(f.up.requests().back().header("x-evil"), "");
}

TEST(KemonoFetch, EmptySourcePathFallsBackToImageUrl) {
    // Skipping thumbnails makes the first node the first candidate, so the test registers a single
    // reply.
    KemonoFixture f([](ClientConfig& c) { c.skip_thumbnail = true; });
    f.up.on("n1.localhost", "/data/real.png", FakeReply::text(png("REAL")));
    // Sets an empty source_path; the next line then gives the image URL a path of its own, which
    // must be used with the configured hosts.
    auto item = hit("");
    item.image_url = "https://elsewhere.example/real.png";
    auto r = f.run(f.source->fetch_image(item, false));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->bytes, png("REAL"));
}

TEST(KemonoFetch, RedirectsAreFollowedAfterTheRemainingCandidates) {
    KemonoFixture f([](ClientConfig& c) {
        c.skip_thumbnail = true;
        c.cdn_nodes = {1, 2};
    });
    // A relative Location, which has to be resolved against n1, the host that sent it, and not
    // against the main host.
    f.up.on("n1.localhost", "/data/r.png", FakeReply::redirect("/moved/r.png"));
    f.up.on("n1.localhost", "/moved/r.png", FakeReply::text(png("MOVED")));
    // The leading /data is removed from the probed URL before the candidates add it again;
    // otherwise the first attempt would ask for /data/data/r.png.
    auto probe = f.run(f.source->probe("https://whatever.example/data/r.png"));
    ASSERT_TRUE(probe) << probe.error().text();
    auto n1 = f.up.origin("n1.localhost");
    // Three candidates (n1, n2 and the bare path) plus the redirect target, which comes last
    // although it was found first. A plain candidate that works thus saves following the redirect.
    ASSERT_EQ(probe->attempts.size(), 4u);
    EXPECT_EQ(probe->attempts[0], (FetchAttempt{n1 + "/data/r.png", "redirect → " + n1 + "/moved/r.png"}));
    EXPECT_EQ(probe->attempts[1].url, f.up.origin("n2.localhost") + "/data/r.png");
    EXPECT_EQ(probe->attempts[2].url, f.up.origin() + "/r.png");
    const auto size = png("MOVED").size();
    EXPECT_EQ(probe->attempts[3], (FetchAttempt{n1 + "/moved/r.png", "ok (" + std::to_string(size) + " bytes)"}));
    EXPECT_EQ(probe->final_url, n1 + "/moved/r.png");
    EXPECT_EQ(probe->bytes, size);
}

TEST(KemonoFetch, RedirectsNeverLeaveHttp) {
    KemonoFixture f([](ClientConfig& c) {
        c.skip_thumbnail = true;
        c.cdn_nodes = {1};
    });
    // The fallback answers for any host and path, so no candidate can rescue the fetch and the
    // refusal becomes the final error.
    f.up.fallback([](const gf::test::RecordedRequest&) { return FakeReply::redirect("file:///etc/passwd"); });
    auto r = f.run(f.source->fetch_image(hit("/p.png"), false));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "redirect to a non-http(s) URL refused: file:///etc/passwd");

    // An upstream's Location is quoted only as far as the preview goes.
    const std::string huge = "file:///" + std::string(20000, 'a');
    f.up.fallback([huge](const gf::test::RecordedRequest&) { return FakeReply::redirect(huge); });
    auto cut = f.run(f.source->fetch_image(hit("/p.png"), false));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().text(), "redirect to a non-http(s) URL refused: " + huge.substr(0, 160));
}

TEST(KemonoFetch, FinalErrors) {
    // A redirect loop back to a tried URL with nothing failed.
    {
        KemonoFixture f([](ClientConfig& c) {
            c.skip_thumbnail = true;
            c.cdn_nodes = {1};
        });
        auto n1 = f.up.origin("n1.localhost") + "/data/l.png";
        auto direct = f.up.origin() + "/l.png";
        // The two candidates redirect to each other. Both targets have been tried already, so
        // nothing is left to follow, and since a redirect isn't a failure there is no last error
        // to report either.
        f.up.on("n1.localhost", "/data/l.png", FakeReply::redirect(direct));
        f.up.on("localhost", "/l.png", FakeReply::redirect(n1));
        auto r = f.run(f.source->fetch_image(hit("/l.png"), false));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "no fetch candidates for /l.png");
        // One request for each candidate; without the check for tried URLs the loop would go on
        // until the time limit.
        EXPECT_EQ(f.up.requests().size(), 2u);
    }
    // Empty bodies everywhere: the last one is reported.
    {
        KemonoFixture f([](ClientConfig& c) { c.cdn_nodes = {1}; });
        // A success status without a body is a failed candidate. The message says 200 even though
        // this reply is a 204, and names the bare path because that is tried last.
        f.up.fallback([](const gf::test::RecordedRequest&) { return FakeReply::text("", 204); });
        auto r = f.run(f.source->fetch_image(hit("/e.png"), false));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "upstream returned 200: empty body from " + f.up.origin() + "/e.png");
    }
    // Every candidate 404; the body is never read.
    {
        KemonoFixture f([](ClientConfig& c) { c.cdn_nodes = {1}; });
        // No reply is registered, so the server's own 404 meets each candidate.
        auto r = f.run(f.source->fetch_image(hit("/m.png"), false));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "upstream returned 404: http 404: " + f.up.origin() + "/m.png");
        // Two thumbnails, node 1 and the bare path; a 404 from one host doesn't stop the others
        // from being asked.
        EXPECT_EQ(f.up.requests().size(), 4u);
    }
    // A redirect without Location.
    {
        KemonoFixture f([](ClientConfig& c) {
            c.skip_thumbnail = true;
            c.cdn_nodes = {1};
        });
        // A 301 with no Location gives nowhere to go, so it counts as a failure of that candidate
        // instead of being put off.
        FakeReply bare;
        bare.status = 301;
        f.up.fallback([bare](const gf::test::RecordedRequest&) { return bare; });
        auto r = f.run(f.source->fetch_image(hit("/b.png"), false));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "upstream returned 301: redirect without Location: " + f.up.origin() + "/b.png");
    }
}

TEST(KemonoFetch, OverallTimeLimit) {
    KemonoFixture f([](ClientConfig& c) {
        // One second for the whole fetch is less than the 3 seconds a single attempt may take, so
        // the overall limit has to interrupt an attempt that is still running.
        c.image_fetch_timeout_secs = 1;
        c.cdn_nodes = {4, 5};
    });
    FakeReply stall;
    stall.stall = true;
    f.up.fallback([stall](const gf::test::RecordedRequest&) { return stall; });
    auto t0 = std::chrono::steady_clock::now();
    auto r = f.run(f.source->fetch_image(hit("/s.png"), false));
    ASSERT_FALSE(r);
    auto host = "localhost:" + std::to_string(f.up.port());
    // The message lists the configured nodes, not the URLs asked: the thumbnail hosts come before
    // n4 and n5 and are not named.
    EXPECT_EQ(r.error().text(), "image CDN unreachable (tried n4." + host + ", n5." + host +
                                    ") — set CDN_BASE_URL or use a VPN/proxy if CDN nodes are blocked on your network");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);  // the 3 s attempt limit was cut short
    // The probe is under the same limit but has a text of its own, which gives the number of
    // seconds.
    auto p = f.run(f.source->probe("/s.png"));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), "probe timed out after 1s — CDN nodes (n4." + host + ", n5." + host +
                                    ") likely blocked on your network; try VPN or CDN_BASE_URL");
}

TEST(KemonoFetch, ImageSizeCap) {
    KemonoFixture f([](ClientConfig& c) {
        c.skip_thumbnail = true;
        c.cdn_nodes = {1};
    });
    FakeReply huge;
    // No body follows the announced length, so the refusal must rest on the header alone.
    huge.stream_bytes = 0;
    huge.announced_length = 200000000;
    f.up.on("n1.localhost", "/data/h.png", huge);
    f.up.on("localhost", "/h.png", FakeReply::text(png("SMALL")));
    // An oversized image is one host's failure, not the end of the fetch: the small image under
    // the bare path still makes the probe succeed.
    auto r = f.run(f.source->probe("/h.png"));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->attempts.front().outcome, "image too large (200000000 bytes > 134217728): " +
                                               f.up.origin("n1.localhost") + "/data/h.png");
}

TEST(KemonoFetch, ProbeOfUrlWithoutPath) {
    KemonoFixture f([](ClientConfig& c) { c.cdn_nodes = {1}; });
    f.up.on("img.localhost", "/thumbnail/data/", FakeReply::text(png("ROOT")));
    // Here the missing path is read as the root, unlike in the normalising function, which would
    // take the whole text as a path. The first candidate is therefore the bare thumbnail
    // directory.
    auto r = f.run(f.source->probe("https://kemono.cr"));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->final_url, f.up.origin("img.localhost") + "/thumbnail/data/");
}

TEST(KemonoFetch, HugeTimeLimitsNeverExpireAtOnce) {
    // Seconds past what the clock can count must mean "no practical limit":
    // a slow image still arrives, by fetch and by probe, and so does a search.
    for (std::uint64_t t : {9999999999ull, 9223372036854775807ull, 18446744073709551615ull}) {
        KemonoFixture f([t](ClientConfig& c) {
            c.image_fetch_timeout_secs = t;
            c.request_timeout_secs = t;
            c.skip_thumbnail = true;
            c.cdn_nodes = {1};
        });
        auto slow = FakeReply::text(png("IMG"), 200, "image/png");
        // Without the delay the reply could arrive before a deadline that had wrapped into the
        // past, and the test would pass by luck.
        slow.delay = 200ms;
        f.up.on("n1.localhost", "/data/s.png", slow);
        auto posts = FakeReply::json(gf::client::test::posts_json({}));
        posts.delay = 200ms;
        f.up.on("*", "/api/v1/posts", posts);

        auto p = f.run(f.source->probe("/s.png"));
        ASSERT_TRUE(p) << t << ": " << p.error().text();
        EXPECT_EQ(p->bytes, png("IMG").size());
        auto img = f.run(f.source->fetch_image(hit("/s.png"), true));
        ASSERT_TRUE(img) << t << ": " << img.error().text();
        EXPECT_EQ(img->bytes, png("IMG"));
        // The search is the case that needs the request limit set above, where the image limit
        // covers the probe and the fetch.
        auto page = f.search(SearchQuery{});
        EXPECT_TRUE(page) << t << ": " << page.error().text();
    }
}

// Files as Pillow writes them.
std::string encoded(std::string_view name) {
    // Found from the source directory, so the tests don't depend on where they are started.
    return gf::test::read_file(gf::test::source_dir() / "tests/fixtures/images" / name);
}

// What may reach the image cache: a served image type, whole as far as its
// container tells.
TEST(ImageBody, TypesAndCompleteness) {
    using namespace std::string_literals;
    const std::string jpeg = gf::test::jpeg_bytes("J");
    const std::string gif = encoded("animated.gif");
    // Builds a RIFF container with a chosen size field. That field doesn't count the first 8
    // bytes: with a body of 4 the file has 4 + 4 + 8 + 4 = 20 bytes, so 12 is the true value and
    // 400 promises more than there is.
    auto webp = [](std::uint32_t declared, std::size_t body) {
        std::string b = "RIFF"s + std::string(4, '\0') + "WEBPVP8 " + std::string(body, 'x');
        // The size is little-endian at offsets 4 to 7, written byte by byte so that the host's
        // byte order doesn't matter.
        for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<char>((declared >> (8 * i)) & 0xFF);
        return b;
    };
    // A box starts with its own size, big-endian and counting itself: 4 + 8 + 4 = 16, or 0x10. The
    // literal is split after the size because the f of ftyp would otherwise be read as part of the
    // hex escape.
    const std::string ftyp = "\0\0\0\x10"s + "ftypavif" + "\0\0\0\0"s;
    // Declares 10 bytes and has them: 4 of size, 4 of name and 2 of content. Cut to 9, the box
    // runs past the end of the body.
    const std::string mdat = "\0\0\0\x0A"s + "mdat" + "xy";
    // The four bytes after BM hold the file size, little-endian: 0x20 is 32, which is 2 + 4 + 26.
    std::string bmp = "BM"s + "\x20\0\0\0"s + std::string(26, '\0');
    struct Case {
        std::string body;
        std::string type;
        std::optional<std::string> problem;
    };
    // No problem means that the body may be stored. The bytes outweigh the declared type: an HTML
    // page sent as image/png is still named text/html, and a JSON body without a type is
    // recognised too. Unknown bytes are refused even under an image type.
    const Case cases[] = {
        {png("p"), "image/png", std::nullopt},
        {png("p").substr(0, 20), "image/png", "truncated image"},
        {jpeg, "image/jpeg", std::nullopt},
        {jpeg.substr(0, jpeg.size() - 1), "image/jpeg", "truncated image"},
        {gif, "image/gif", std::nullopt},
        {gif.substr(0, gif.size() - 1), "image/gif", "truncated image"},
        {webp(12, 4), "image/webp", std::nullopt},
        {webp(400, 4), "image/webp", "truncated image"},
        {ftyp + mdat, "image/avif", std::nullopt},
        {ftyp + mdat.substr(0, 9), "image/avif", "truncated image"},
        {bmp, "image/bmp", std::nullopt},
        {bmp.substr(0, 20), "image/bmp", "truncated image"},
        // A png sent under another type is still the png it is.
        {png("p"), "application/octet-stream", std::nullopt},
        {"<html>challenge</html>", "text/html; charset=utf-8", "not an image: text/html"},
        {"  <!DOCTYPE html><html>", "image/png", "not an image: text/html"},
        {"{\"error\":\"rate\"}", "", "not an image: application/json"},
        {"\x01\x02garbage", "image/png", "not an image: unknown bytes sent as image/png"},
        {"", "", "not an image: unknown bytes"},
    };
    for (const auto& c : cases) EXPECT_EQ(image_body_problem(c.body, c.type), c.problem) << c.type << " " << c.body.size();
}

// A whole image stays whole with anything after its end, as cameras, motion
// photos and servers append; only a body that stops before the end is cut.
TEST(ImageBody, TrailingBytesAfterAWholeImage) {
    using namespace std::string_literals;
    const std::string mp4 = "\0\0\0\x18"s + "ftypmp42" + "\0\0\0\0mp42isom" + "\0\0\0\x10mdat" + "videodat";
    // The last entry is the JPEG end marker itself, so a check that looks for it at the very end
    // of the body isn't enough to tell where the image stopped.
    const std::pair<const char*, std::string> trailers[] = {
        {"maker trailer", "\0\0SEFHSamsung_Capture_Info\0\0\0\x20SEFT"s},
        {"motion photo video", mp4},
        {"eight zero bytes", std::string(8, '\0')},
        {"sixteen NULs", std::string(16, '\0')},
        {"line feed", "\n"},
        {"CR LF", "\r\n"},
        {"an image's end marker", "\xFF\xD9"},
    };
    for (const char* name : {"baseline.jpg", "progressive.jpg", "thumbnail-inside.jpg", "alpha.png", "animated.gif",
                             "lossy.webp"}) {
        const std::string image = encoded(name);
        // Keeps the cuts below meaningful: a third of the file must still hold enough of the
        // header for the format to be recognised, or the verdict would not be "truncated image".
        ASSERT_GT(image.size(), 200u) << name;
        EXPECT_EQ(image_body_problem(image, ""), std::nullopt) << name;
        // The declared type is not a real image type, so the verdict has to come from the bytes.
        for (const auto& [what, bytes] : trailers)
            EXPECT_EQ(image_body_problem(image + bytes, "image/x"), std::nullopt) << name << " + " << what;
        // Cut anywhere before its end, with or without bytes after the cut.
        for (std::size_t keep : {image.size() / 3, image.size() / 2, image.size() - 2, image.size() - 1}) {
            if (std::string_view(name).ends_with(".webp") && keep == image.size() - 1) continue;  // RIFF pads to even
            EXPECT_EQ(image_body_problem(image.substr(0, keep), ""), "truncated image") << name << " cut at " << keep;
        }
    }
    // The thumbnail's own end marker, early in the file, does not end the image.
    const std::string inside = encoded("thumbnail-inside.jpg");
    // The embedded thumbnail is a complete JPEG with an end marker of its own. A check that
    // searches for the first marker would take this short prefix for a whole image.
    const auto first_end = inside.find("\xFF\xD9");
    // The marker lies in the first half of the file, so it can't be the one that ends the outer
    // image.
    ASSERT_LT(first_end + 2, inside.size() / 2);
    EXPECT_EQ(image_body_problem(inside.substr(0, first_end + 2), ""), "truncated image");
}

// The archive's image with a trailer is fetched once, from the first host,
// and kept as it came.
TEST(KemonoFetch, AnImageWithATrailerIsFetchedOnceAndKeptAsSent) {
    KemonoFixture f([](ClientConfig& c) {
        c.skip_thumbnail = true;
        c.cdn_nodes = {1, 2};
    });
    const std::string body = encoded("baseline.jpg") + std::string(8, '\0');
    // Both nodes and the bare path would serve the same body, so a wrong rejection would show up
    // as further requests.
    f.up.fallback([body](const gf::test::RecordedRequest&) { return FakeReply::text(body, 200, "image/jpeg"); });
    auto img = f.run(f.source->fetch_image(hit("/t.jpg"), false));
    ASSERT_TRUE(img) << img.error().text();
    // The eight zero bytes are still there: the check judges the body and doesn't trim it.
    EXPECT_EQ(img->bytes, body);
    EXPECT_EQ(f.up.requests().size(), 1u);
}

TEST(KemonoFetch, AChallengePageIsAFailedCandidate) {
    KemonoFixture f([](ClientConfig& c) {
        c.skip_thumbnail = true;
        c.cdn_nodes = {1, 2};
    });
    // Sent with status 200, so the status alone would let the page through as an image; the body
    // check is what moves the walk on to n2.
    f.up.on("n1.localhost", "/data/c.png", FakeReply::text("<html>challenge</html>", 200, "text/html"));
    f.up.on("n2.localhost", "/data/c.png", FakeReply::text(png("C"), 200, "image/png"));
    auto r = f.run(f.source->probe("/c.png"));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->attempts.front().outcome, "not an image: text/html");
    EXPECT_EQ(r->final_url, f.up.origin("n2.localhost") + "/data/c.png");

    // Cut short on every host: the item fails with what was wrong.
    f.up.clear_requests();
    // The first 30 bytes keep the PNG signature, so the body is recognised as a PNG that stops too
    // early and not as unknown bytes.
    const auto cut_body = png("CUT").substr(0, 30);
    f.up.fallback([cut_body](const gf::test::RecordedRequest&) { return FakeReply::text(cut_body, 200, "image/png"); });
    auto cut = f.run(f.source->fetch_image(hit("/cut.png"), false));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().text(), "truncated image");
    // n1, n2 and the bare path are each asked once: a cut body on one host may be whole on
    // another.
    EXPECT_EQ(f.up.requests().size(), 3u);
}

// An image path from a post reply is the site's text, as long as it likes:
// errors, attempt notes and console lines quote at most 160 characters of it.
TEST(KemonoFetch, LongUpstreamPathsAreCutInMessages) {
    const std::string path = "/" + std::string(4000, 'p') + ".png";
    // Measures the longest line without its line break. A last line with no break ends at the end
    // of the text, which the min handles; "ab\ncde" gives 3 and an empty text gives 0.
    const auto longest_line = [](const std::string& text) {
        std::size_t longest = 0, start = 0;
        while (start < text.size()) {
            auto end = std::min(text.find('\n', start), text.size());
            longest = std::max(longest, end - start);
            start = end + 1;
        }
        return longest;
    };
    struct Case {
        const char* name;
        FakeReply reply;
        std::string prefix;  // of the error text, before the cut URL
    };
    // The last case has an overlong content type in place of the URL, since that is upstream text
    // quoted in a message as well.
    const Case cases[] = {
        {"not_found", FakeReply::text("gone", 404), "upstream returned 404: http 404: "},
        {"empty", FakeReply::text("", 200), "upstream returned 200: empty body from "},
        {"no_location", [] { FakeReply r; r.status = 302; return r; }(),
         "upstream returned 302: redirect without Location: "},
        {"challenge_type", FakeReply::text("<html>", 200, "text/" + std::string(4000, 'h')), "not an image: "},
    };
    for (const auto& c : cases) {
        KemonoFixture f([](ClientConfig& cfg) {
            cfg.skip_thumbnail = true;
            cfg.cdn_nodes = {1};
        });
        f.up.fallback([reply = c.reply](const gf::test::RecordedRequest&) { return reply; });
        // The id is 4000 characters too, so a console line that quotes the id instead of the path
        // is also caught.
        SourceItem item = hit(path, "kemono:patreon:u:" + std::string(4000, 'i') + ":0");
        testing::internal::CaptureStdout();
        auto r = f.run(f.source->fetch_image(item, false));
        // Taken before the first ASSERT, which may leave the test early; standard output must be
        // restored by then.
        const std::string console = testing::internal::GetCapturedStdout();
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(r.error().text().starts_with(c.prefix)) << c.name << ": " << r.error().text();
        // The fixed wording is followed by at most 160 characters of upstream text, so a path of
        // over 4000 shows up here at once if it isn't cut.
        EXPECT_LE(r.error().text().size(), c.prefix.size() + 160) << c.name;
        // A loose bound, because a line may hold several cut quotes next to its own words, yet far
        // below the 4000 that one uncut quote would add.
        EXPECT_LE(longest_line(console), 1000u) << c.name;

        // The probe gets a full URL, where the fetch got a bare path, and must cut its messages in
        // the same way.
        auto probed = f.run(f.source->probe(f.up.origin() + path));
        ASSERT_FALSE(probed) << c.name;
        EXPECT_LE(probed.error().text().size(), c.prefix.size() + 160) << c.name;
    }
    // Nothing tried and nothing failed: the target itself is quoted.
    KemonoFixture f([](ClientConfig& cfg) {
        cfg.skip_thumbnail = true;
        cfg.cdn_nodes = {1};
    });
    // The two candidates point at each other, as in the loop test above. The fixture is captured
    // by reference because the handler needs the server's own origin, and the server is part of
    // that fixture.
    f.up.fallback([&f, path](const gf::test::RecordedRequest& req) {
        return FakeReply::redirect(req.host == "n1.localhost" ? f.up.origin() + path : f.up.origin("n1.localhost") + "/data" + path);
    });
    auto r = f.run(f.source->fetch_image(hit(path), false));
    ASSERT_FALSE(r);
    // The limit counts the leading slash, so the message shows that and 159 letters.
    EXPECT_EQ(r.error().text(), "no fetch candidates for " + path.substr(0, 160));
}
