/*
 * Drives GET /full over HTTP and checks which bytes are sent for an item and what is left on disk.
 * A stored copy in the full folder comes first, then a cached file that is not a thumbnail, then a
 * fetch from the item's source, and last the cached thumbnail. A test adds items to the catalog,
 * sets the answer of ImageSource, sends the request through LibraryServer, and then reads the call
 * count and the arguments the source kept.
 */
#include "handlers/library/image_reply.hpp"
#include "library_fixture.hpp"
#include "support/image_bytes.hpp"

#include <atomic>

namespace gf::library::test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using gf::test::FakeReply;

// A source whose one image answer the test sets; counts the fetches.
class ImageSource final : public client::Source {
public:
    std::string name() const override { return "stub"; }
    client::SourceCapabilities capabilities() const override { return {}; }
    client::SourceCapabilities capabilities_for(std::optional<std::string_view>) const override { return {}; }
    std::vector<std::string> source_names() const override { return {"stub"}; }
    std::uint64_t min_page_delay_ms() const override { return 0; }
    asio::awaitable<client::Result<client::SearchPage>> search(client::SearchQuery, std::uint64_t) override {
        co_return client::SearchPage{};
    }
    asio::awaitable<client::Result<client::FetchedImage>> fetch_image(const client::SourceItem& item,
                                                                      bool full_res) override {
        ++calls;
        last_full_res = full_res;
        last_meta = json::serialize(item.meta);
        last_ext = item.ext;
        // The member is copied out, not moved, so one answer serves repeated requests until a test
        // replaces it.
        co_return answer;
    }
    asio::awaitable<client::Result<client::ProbeOutcome>> probe(const std::string&) override {
        co_return client::ProbeOutcome{};
    }

    // Until a test sets something else, a fetch fails with a transport error.
    client::Result<client::FetchedImage> answer = std::unexpected(client::ClientError::transport("offline"));
    std::atomic<int> calls{0};
    bool last_full_res = false;
    std::string last_meta, last_ext;
};

// Fetched bodies must be whole images; an empty text stays an empty body.
std::string png(std::string_view payload) { return payload.empty() ? std::string() : gf::test::png_bytes(payload); }

// An empty payload leaves the body empty while the fetch itself still succeeds, which the fallback
// test relies on.
client::FetchedImage image(std::string_view payload, bool thumbnail) {
    client::FetchedImage f;
    f.served_url = "http://stub.example/x";
    f.bytes = png(payload);
    f.is_thumbnail = thumbnail;
    return f;
}

// The extension is matched without regard to case; tiff and an empty extension fall back to
// image/jpeg.
TEST(FullImageTypes, ContentTypeFollowsTheExtension) {
    struct Case {
        const char* ext;
        const char* type;
    };
    for (const auto& c : std::vector<Case>{{"webp", "image/webp"},
                                           {"WeBp", "image/webp"},
                                           {"AVIF", "image/avif"},
                                           {"png", "image/png"},
                                           {"Gif", "image/gif"},
                                           {"bmp", "image/bmp"},
                                           {"jpeg", "image/jpeg"},
                                           {"jpg", "image/jpeg"},
                                           {"tiff", "image/jpeg"},
                                           {"", "image/jpeg"}})
        EXPECT_STREQ(handlers::image_content_type(c.ext), c.type) << c.ext;
}

class FullImage : public ::testing::Test {
protected:
    FullImage() : lib(options()) {}
    ServerOptions options() {
        ServerOptions o;
        // The key has to equal the part of an item id before the colon, which LibraryServer::add
        // records as the item's source: stub:1 belongs to stub.
        o.extra_sources["stub"] = stub;
        return o;
    }

    fs::path full_dir() const { return lib.cache_dir() / "full"; }
    void put_full(const std::string& name, const std::string& bytes) {
        fs::create_directories(full_dir());
        gf::test::write_file(full_dir() / name, bytes);
    }
    std::string item_id(const std::string& source_item_id) {
        return lib.scalar("SELECT item_id FROM items WHERE source_item_id = '" + source_item_id + "'");
    }
    // A folder that does not exist gives an empty list, since the error_code form of the iterator
    // then starts at its end. Directory order is unspecified, hence the sort.
    std::vector<std::string> full_files() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(full_dir(), ec)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // cacheable tells a full-resolution reply, which may be kept for a day (86400 seconds), from a
    // smaller substitute. The substitute is sent with no-store, so that a later request reaches
    // the server and can still get the full image.
    void expect_image(const gf::test::HttpReply& r, const std::string& bytes, const std::string& type,
                      bool cacheable) {
        EXPECT_EQ(r.status, 200u) << r.body;
        EXPECT_EQ(r.body, bytes);
        EXPECT_EQ(r.header("content-type"), type);
        EXPECT_EQ(r.header("cache-control"), cacheable ? "public, max-age=86400" : "no-store");
    }
    void expect_text(const gf::test::HttpReply& r, unsigned status, const std::string& text) {
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.body, text);
        EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    }

    // Has to be declared before lib: members are built in declaration order, and options() copies
    // this pointer while lib is being built.
    std::shared_ptr<ImageSource> stub = std::make_shared<ImageSource>();
    LibraryServer lib;
};

// A missing or repeated id fails while the query is read and gives 400; an empty id gets past that
// and fails only at the lookup, with 404.
TEST_F(FullImage, QueryAndLookupRefusals) {
    for (const char* target : {"/full", "/full?", "/full?id=a&id=b"}) {
        auto r = lib->get(target);
        EXPECT_EQ(r.status, 400u) << target;
        EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string")) << target;
    }
    expect_text(lib->get("/full?id=kemono%3Anothing"), 404, "unknown item");
    expect_text(lib->get("/full?id="), 404, "unknown item");
}

// A copy is named sha- plus the content hash, or id- plus the catalog number when no hash is
// recorded, followed by the cache file's extension in its stored case. stub:2 is no thumbnail and
// has its cached file, so the reply full-y shows that the full folder is looked at first.
TEST_F(FullImage, AStoredFullCopyIsServedWithoutAskingTheSource) {
    lib.add({.id = "stub:1", .file = "x.PNG", .sha = "ab12", .thumbnail = true});
    lib.add({.id = "stub:2", .file = "y.webp", .bytes = "cached-y"});
    put_full("sha-ab12.PNG", "full-bytes");
    put_full("id-" + item_id("stub:2") + ".webp", "full-y");

    expect_image(lib->get("/full?id=stub%3A1&extra=1"), "full-bytes", "image/png", true);
    expect_image(lib->get("/full?id=stub:2"), "full-y", "image/webp", true);
    EXPECT_EQ(stub->calls, 0);
}

// The cached file already is the full image, so no second copy of it goes into the full folder.
TEST_F(FullImage, ACachedFullResolutionImageIsServedFromTheCache) {
    lib.add({.id = "stub:1", .file = "x.gif", .bytes = "cached", .sha = "ab12"});
    expect_image(lib->get("/full?id=stub:1"), "cached", "image/gif", true);
    EXPECT_EQ(stub->calls, 0);
    EXPECT_TRUE(full_files().empty());
}

// source_path is asked for below /data, and the referer in the metadata becomes the request
// header. The copy ends in .PNG like the cache file, not in .png like source_path. The second
// request leaves the count at 1, so its bytes came from the stored copy.
TEST_F(FullImage, AThumbnailIsFetchedOnceFromTheArchiveAndStored) {
    lib.add({.id = "kemono:patreon:5:6",
             .file = "x.PNG",
             .bytes = "thumb",
             .sha = "ab12",
             .meta = R"({"source_path":"/ab/cd/img.png","referer":"https://kemono.example/patreon/user/5/post/6"})",
             .thumbnail = true});
    lib->up.on("*", "/data/ab/cd/img.png", FakeReply::text(png("full-resolution"), 200, "image/png"));

    expect_image(lib->get("/full?id=kemono%3Apatreon%3A5%3A6"), png("full-resolution"), "image/png", true);
    EXPECT_EQ(full_files(), (std::vector<std::string>{"sha-ab12.PNG"}));
    EXPECT_EQ(gf::test::read_file(full_dir() / "sha-ab12.PNG"), png("full-resolution"));
    auto fetched = lib->up.requests_to("/data/ab/cd/img.png");
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_EQ(fetched[0].header("referer"), "https://kemono.example/patreon/user/5/post/6");

    expect_image(lib->get("/full?id=kemono%3Apatreon%3A5%3A6"), png("full-resolution"), "image/png", true);
    EXPECT_EQ(lib->up.requests_to("/data/ab/cd/img.png").size(), 1u);
}

TEST_F(FullImage, WhatTheSourceIsHanded) {
    // The spaces around the object are stored too; they are gone from last_meta because the source
    // is handed a parsed value, not the stored text.
    lib.add({.id = "stub:1", .file = "x.png", .meta = R"( {"source_path":"/p.png"} )", .thumbnail = true});
    stub->answer = image("full", false);
    expect_image(lib->get("/full?id=stub:1"), png("full"), "image/png", true);
    EXPECT_EQ(stub->calls, 1);
    EXPECT_TRUE(stub->last_full_res);
    EXPECT_EQ(stub->last_meta, R"({"source_path":"/p.png"})");
    EXPECT_EQ(stub->last_ext, "png");
    // No content hash: the copy is named by the item id.
    EXPECT_EQ(full_files(), (std::vector<std::string>{"id-" + item_id("stub:1") + ".png"}));
}

TEST_F(FullImage, OnlyAThumbnailFromTheSourceIsServedButNotStored) {
    // The cached file exists here with other bytes, so the reply shows that even a thumbnail fresh
    // from the source is preferred to it.
    lib.add({.id = "stub:1", .file = "x.jpg", .sha = "ab", .thumbnail = true});
    stub->answer = image("small", true);
    expect_image(lib->get("/full?id=stub:1"), png("small"), "image/jpeg", false);
    EXPECT_TRUE(full_files().empty());
    // Not stored, so asked again.
    lib->get("/full?id=stub:1");
    EXPECT_EQ(stub->calls, 2);
}

// Both items are asked for twice: first with the stub's initial transport error, then with an
// empty body, which is treated as a failure as well. Only stub:1 has a file to fall back on;
// stub:2 is recorded in the catalog but missing on disk, so its reply is 502.
TEST_F(FullImage, AFailedOrEmptyFetchFallsBackToTheCachedCopy) {
    lib.add({.id = "stub:1", .file = "x.jpg", .bytes = "cached", .sha = "ab", .thumbnail = true});
    lib.add({.id = "stub:2", .file = "gone.jpg", .write_file = false, .sha = "cd", .thumbnail = true});
    expect_image(lib->get("/full?id=stub:1"), "cached", "image/jpeg", false);
    expect_text(lib->get("/full?id=stub:2"), 502, "full-resolution fetch failed");

    stub->answer = image("", false);
    expect_image(lib->get("/full?id=stub:1"), "cached", "image/jpeg", false);
    expect_text(lib->get("/full?id=stub:2"), 502, "full-resolution fetch failed");
    EXPECT_TRUE(full_files().empty());
}

// Not being a thumbnail is not enough: the cached file must also exist, otherwise the source is
// asked and its image stored as for a thumbnail.
TEST_F(FullImage, ANonThumbnailWhoseCachedFileIsGoneIsFetched) {
    lib.add({.id = "stub:1", .file = "gone.jpg", .write_file = false, .sha = "ab"});
    stub->answer = image("full", false);
    expect_image(lib->get("/full?id=stub:1"), png("full"), "image/jpeg", true);
    EXPECT_EQ(full_files(), (std::vector<std::string>{"sha-ab.jpg"}));
}

TEST_F(FullImage, AnArchiveFetchThatFindsNothingFallsBack) {
    lib.add({.id = "kemono:1", .file = "x.jpg", .bytes = "cached", .sha = "ab",
             .meta = R"({"source_path":"/missing.jpg"})", .thumbnail = true});
    expect_image(lib->get("/full?id=kemono:1"), "cached", "image/jpeg", false);
    // Without this the test would also pass if no fetch had been tried at all.
    EXPECT_FALSE(lib->up.requests().empty());
}

// Metadata that is NULL or does not parse, such as a lone brace, stops the fetch before the source
// is called. With no cached file either, the reply is then 404 rather than the 502 that follows a
// failed fetch.
TEST_F(FullImage, WithoutReadableMetaNothingIsFetched) {
    lib.add({.id = "stub:1", .file = "x.jpg", .bytes = "cached", .meta = std::nullopt, .thumbnail = true});
    lib.add({.id = "stub:2", .file = "y.jpg", .bytes = "cached-y", .meta = "{", .thumbnail = true});
    lib.add({.id = "stub:3", .file = "z.jpg", .write_file = false, .meta = "{", .thumbnail = true});
    stub->answer = image("full", false);
    expect_image(lib->get("/full?id=stub:1"), "cached", "image/jpeg", false);
    expect_image(lib->get("/full?id=stub:2"), "cached-y", "image/jpeg", false);
    expect_text(lib->get("/full?id=stub:3"), 404, "no image");
    EXPECT_EQ(stub->calls, 0);
}

TEST_F(FullImage, StoredNamesThatAreNotSafeAreNeverOpened) {
    // A file the unsafe name would reach if it were joined as stored.
    gf::test::write_file(lib.cache_dir() / "CON.jpg", "device");
    struct Case {
        std::string local_path;
        std::string copy;  // name of the stored full copy
    };
    // Such a name still supplies the extension for the stored copy's name: .hidden and noext get
    // jpg, while the name with a trailing dot keeps an empty extension and gives sha-s4 with a
    // dot.
    const std::vector<Case> cases = {
        {"cache/CON.jpg", "sha-s1.jpg"},
        {"cache/.hidden", "sha-s2.jpg"},
        {"cache/noext", "sha-s3.jpg"},
        {"cache/ends.", "sha-s4."},
    };
    stub->answer = std::unexpected(client::ClientError::transport("offline"));
    int n = 0;
    for (const auto& c : cases) {
        ++n;
        std::string id = "stub:u" + std::to_string(n);
        lib.add({.id = id, .file = "placeholder" + std::to_string(n), .write_file = false,
                 .sha = "s" + std::to_string(n), .thumbnail = true});
        // add() puts the cache folder in front of the name, so the exact path has to be written
        // into the row afterwards.
        lib.exec("UPDATE items SET local_path = '" + c.local_path + "' WHERE source_item_id = '" + id + "'");
        // The fetch fails and no cache copy path exists: nothing to fall back on.
        expect_text(lib->get("/full?id=" + id), 502, "full-resolution fetch failed");
        put_full(c.copy, "full-" + id);
        expect_image(lib->get("/full?id=" + id), "full-" + id, "image/jpeg", true);
    }
}

TEST_F(FullImage, StoringFailuresDoNotChangeTheReply) {
    lib.add({.id = "stub:1", .file = "x.jpg", .sha = "ab", .thumbnail = true});
    stub->answer = image("full", false);
    // A regular file in the folder's place keeps the folder from being created, yet the image is
    // sent as usual.
    gf::test::write_file(full_dir(), "a file where the folder should be");
    expect_image(lib->get("/full?id=stub:1"), png("full"), "image/jpeg", true);
    EXPECT_TRUE(fs::is_regular_file(full_dir()));

    // The copy's name taken by a folder: the rename fails and leaves no temporary file.
    fs::remove(full_dir());
    fs::create_directories(full_dir() / "sha-ab.jpg" / "inside");
    expect_image(lib->get("/full?id=stub:1"), png("full"), "image/jpeg", true);
    EXPECT_EQ(full_files(), (std::vector<std::string>{"sha-ab.jpg"}));
}

// The refusal comes before the source is called, so a refused request costs no fetch. same-site is
// refused like cross-site; same-origin passes, and the other tests show that sending neither
// header passes as well.
TEST_F(FullImage, RequestsOtherSitesCouldMakeAreRefused) {
    lib.add({.id = "stub:1", .file = "x.jpg", .sha = "ab", .thumbnail = true});
    stub->answer = image("full", false);
    const std::vector<std::vector<std::pair<std::string, std::string>>> foreign = {
        {{"Sec-Fetch-Site", "cross-site"}},
        {{"Sec-Fetch-Site", "same-site"}},
        {{"Origin", "http://evil.example"}},
    };
    for (const auto& headers : foreign) {
        auto r = lib->get("/full?id=stub:1", headers);
        EXPECT_EQ(r.status, 403u) << headers[0].first;
        EXPECT_EQ(r.body, "Cross-site request refused");
    }
    EXPECT_EQ(stub->calls, 0);
    auto same = lib->get("/full?id=stub:1", {{"Sec-Fetch-Site", "same-origin"}});
    EXPECT_EQ(same.status, 200u);
}

}  // namespace
}  // namespace gf::library::test
