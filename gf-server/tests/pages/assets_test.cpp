/*
 * Covers static assets through the functions that compute tag and content type, through the HTTP
 * answers of a PageServer, and through the content of the embedded manifest. Embedded bytes are
 * the reference for what is served. A plain address is revalidated by its tag, while an address
 * with the current version may be cached for good. To keep that true for modules, the server
 * writes the version into their imports, so scripts differ from their embedded source.
 */
#include "page_server.hpp"

#include "handlers/system/assets.hpp"
#include "pages/embedded.hpp"
#include "pages/render.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace {

using gf::handlers::asset_content_type;
using gf::handlers::asset_etag;
using gf::pages::embedded_file;
using gf::pages::test::header_index;
using gf::pages::test::PageServer;

// Throws when the file is absent, so that a test fails there instead of comparing a reply with
// empty bytes.
std::string style_bytes() {
    auto bytes = embedded_file("assets/style.css");
    if (!bytes) throw std::runtime_error("style.css is not embedded");
    return std::string(*bytes);
}

TEST(AssetEtag, IsTheQuotedFnv1aHashInSixteenLowercaseDigits) {
    struct Case {
        std::string bytes;
        std::string tag;
    };
    // Hashing no bytes leaves the FNV-1a starting value, which is the first expected tag.
    const std::vector<Case> cases = {
        {"", "\"cbf29ce484222325\""},
        {"a", "\"af63dc4c8601ec8c\""},
        {"foobar", "\"85944171f73967e8\""},
        {"x7500", "\"0041157ac45c93f7\""},  // leading zeros kept
        {std::string("\0\xff", 2), asset_etag(std::string("\0\xff", 2))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(asset_etag(c.bytes), c.tag);
        // Sixteen digits and the two quotes make 18.
        EXPECT_EQ(asset_etag(c.bytes).size(), 18u);
    }
    // The explicit length keeps the NUL byte, which a plain literal would lose. Such a byte still
    // goes through the multiplication, so the hash differs from that of empty input.
    EXPECT_NE(asset_etag(std::string("\0", 1)), asset_etag(""));
}

TEST(AssetContentType, FollowsTheTextAfterTheLastDotExactly) {
    // "archive.tar.gz" is looked up as "gz" and "style.css.map" as "map". Case counts, and an
    // extension without an entry falls back to application/octet-stream.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"triage.js", "text/javascript; charset=utf-8"},
        {"style.css", "text/css; charset=utf-8"},
        {"icon.svg", "image/svg+xml"},
        {"logo.png", "image/png"},
        {"favicon.ico", "image/x-icon"},
        {"manifest.webmanifest", "application/manifest+json"},
        {"archive.tar.gz", "application/octet-stream"},
        {"STYLE.CSS", "application/octet-stream"},
        {"style.css.map", "application/octet-stream"},
        {"js", "text/javascript; charset=utf-8"},  // no dot: the whole name is the extension
        {"README", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(asset_content_type(name), type) << name;
}

TEST(ServeAsset, SendsTheBytesWithTypeCacheControlAndTagInThatOrder) {
    PageServer server;
    auto r = server.get("/assets/style.css");
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, style_bytes());
    EXPECT_EQ(r.header("Content-Type"), "text/css; charset=utf-8");
    EXPECT_EQ(r.header("Cache-Control"), "no-cache");
    EXPECT_EQ(r.header("ETag"), asset_etag(style_bytes()));
    auto type = header_index(r, "Content-Type"), cache = header_index(r, "Cache-Control"), tag = header_index(r, "ETag");
    // All three positions must exist before they are dereferenced below.
    ASSERT_TRUE(type && cache && tag);
    EXPECT_LT(*type, *cache);
    EXPECT_LT(*cache, *tag);

    auto again = server.get("/assets/style.css");
    EXPECT_EQ(again.header("ETag"), r.header("ETag"));
}

TEST(ServeAsset, EveryEmbeddedAssetIsServedWithItsType) {
    PageServer server;
    const auto names = gf::handlers::asset_names();
    std::size_t embedded = 0;
    // Counts the embedded files independently of asset_names, so an asset left out of the served
    // names makes the totals differ.
    for (const auto& f : gf::pages::embedded_files()) embedded += f.name.starts_with("assets/") ? 1 : 0;
    EXPECT_EQ(names.size(), embedded);
    for (auto name : names) {
        auto bytes = gf::handlers::served_asset(name);
        ASSERT_TRUE(bytes) << name;
        SCOPED_TRACE(std::string(name));
        auto r = server.get("/assets/" + std::string(name));
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.header("Content-Type"), std::string(asset_content_type(name)));
        EXPECT_EQ(r.body, *bytes);
        // The tag is computed over the bytes as sent, after the imports of a script were
        // rewritten.
        EXPECT_EQ(r.header("ETag"), asset_etag(*bytes));
        // Scripts are left out because the version in their imports makes them differ from the
        // embedded text.
        if (!name.ends_with(".js")) {
            EXPECT_EQ(r.body, *embedded_file("assets/" + std::string(name)));
        }
    }
    // The loop above would pass on an empty list, so a few assets are required by name.
    for (auto name : {"style.css", "icon.svg", "manifest.webmanifest", "common.js"})
        EXPECT_TRUE(embedded_file("assets/" + std::string(name))) << name;
}

TEST(ServeAsset, UnderTheVersionedAddressAnAssetIsKeptForGood) {
    PageServer server;
    const std::string v(gf::pages::asset_version());
    auto kept = server.get("/assets/style.css?v=" + v);
    EXPECT_EQ(kept.status, 200u);
    // 31536000 seconds are 365 days. With immutable, a browser need not ask again in that time, so
    // new content needs a new version in the address.
    EXPECT_EQ(kept.header("Cache-Control"), "public, max-age=31536000, immutable");
    EXPECT_EQ(kept.header("ETag"), asset_etag(style_bytes()));
    // Any other version (an older build's page) revalidates.
    for (const std::string& q : std::vector<std::string>{"?v=0000000000000000", "?v=" + v + "x", "?x=" + v, "?"}) {
        SCOPED_TRACE(q);
        // The version must be the whole value of v. One extra character, another parameter name or
        // an empty query still gets the current bytes, but without the long lifetime.
        auto r = server.get("/assets/style.css" + q);
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.header("Cache-Control"), "no-cache");
    }
}

TEST(ServeAsset, AModulesImportsOfItsNeighboursCarryTheVersion) {
    PageServer server;
    const std::string v(gf::pages::asset_version());
    auto source = embedded_file("assets/curate.js");
    ASSERT_TRUE(source);
    // If the source had no bare import, the check below that none is left would prove nothing.
    ASSERT_NE(source->find("from './common.js';"), std::string_view::npos);
    auto r = server.get("/assets/curate.js?v=" + v);
    // Without the version here, the browser would load common.js from its plain address, as a
    // separate resource from the versioned one.
    EXPECT_NE(r.body.find("from './common.js?v=" + v + "';"), std::string::npos);
    EXPECT_EQ(r.body.find("from './common.js';"), std::string::npos);
    // Nothing but the import specifiers changes.
    std::string back = r.body;
    // Cuts out 3 characters for "?v=" plus the version itself. The search resumes at the same
    // position because erasing moves the following text there.
    for (auto at = back.find("?v=" + v); at != std::string::npos; at = back.find("?v=" + v, at)) back.erase(at, 3 + v.size());
    EXPECT_EQ(back, *source);
}

TEST(ServeAsset, TheExactTagAnswers304WithNothingElse) {
    PageServer server;
    // The quotes belong to the tag and are sent with it.
    auto r = server.get("/assets/style.css", {{"If-None-Match", asset_etag(style_bytes())}});
    EXPECT_EQ(r.status, 304u);
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.header("ETag"));
    EXPECT_FALSE(r.header("Cache-Control"));
    EXPECT_FALSE(r.header("Content-Type"));
}

TEST(ServeAsset, AnyOtherIfNoneMatchSendsTheWholeAsset) {
    PageServer server;
    const std::string tag = asset_etag(style_bytes());
    std::string upper = tag;
    // The cast is needed because std::toupper is undefined for negative char values.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The header is compared as one string: no weak prefix, list, wildcard or change of case is
    // understood. The last two values are the digits without quotes and the quoted tag with its
    // final digit missing.
    const std::vector<std::string> values = {
        "W/" + tag,
        "\"0000000000000000\", " + tag,
        tag + ", \"0000000000000000\"",
        "*",
        upper,
        tag.substr(1, 16),
        "\"" + tag.substr(1, 15) + "\"",
    };
    // A hash made of decimal digits alone would have no different upper-case form, and that case
    // would then match and answer 304.
    ASSERT_NE(upper, tag);
    for (const auto& v : values) {
        SCOPED_TRACE(v);
        auto r = server.get("/assets/style.css", {{"If-None-Match", v}});
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, style_bytes());
        EXPECT_EQ(r.header("ETag"), tag);
    }
}

TEST(ServeAsset, OnlyTheExactNamesAreServed) {
    PageServer server;
    // The names are not resolved as paths: "./style.css", written with %2F, is simply an unknown
    // name. logo.png has a known content type, but that does not make it a served asset.
    for (std::string target : {"/assets/Style.css", "/assets/STYLE.CSS", "/assets/logo.png", "/assets/style.css/",
                               "/assets/.%2Fstyle.css", "/assets/style.css%20", "/assets/%2E%2E%2Fconfig.env",
                               "/assets/", "/assets"}) {
        SCOPED_TRACE(target);
        auto r = server.get(target);
        EXPECT_EQ(r.status, 404u);
        EXPECT_EQ(r.body, "");
        EXPECT_FALSE(r.header("ETag"));
    }
    // The name is decoded before it is compared.
    EXPECT_EQ(server.get("/assets/style%2Ecss").status, 200u);
}

TEST(ServeAsset, ANameThatIsNotUtf8IsRefusedByTheRouter) {
    PageServer server;
    auto r = server.get("/assets/%FF.css");
    // The byte FF cannot occur in UTF-8, so decoding the name fails before any asset is looked up,
    // giving 400 and not 404.
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, "Invalid URL: Invalid UTF-8 in `name`");
}

std::string text_of(const boost::json::object& o, const char* key) { return std::string(o.at(key).as_string()); }

TEST(EmbeddedAssets, TheManifestNamesTheAppAndItsIcon) {
    auto text = embedded_file("assets/manifest.webmanifest");
    ASSERT_TRUE(text);
    auto v = boost::json::parse(*text).as_object();
    EXPECT_EQ(text_of(v, "name"), "Gleanfold");
    EXPECT_EQ(text_of(v, "short_name"), "Gleanfold");
    EXPECT_EQ(text_of(v, "description"), "Search kemono, pixiv and DeviantArt at once, filter and download.");
    EXPECT_EQ(text_of(v, "start_url"), "/");
    EXPECT_EQ(text_of(v, "scope"), "/");
    EXPECT_EQ(text_of(v, "display"), "standalone");
    EXPECT_EQ(text_of(v, "orientation"), "any");
    EXPECT_EQ(text_of(v, "background_color"), "#0c0d10");
    EXPECT_EQ(text_of(v, "theme_color"), "#0c0d10");
    const auto& icons = v.at("icons").as_array();
    ASSERT_EQ(icons.size(), 1u);
    // Compared as JSON values, so key order and spacing do not matter, while a missing or
    // additional key does.
    EXPECT_EQ(icons[0], boost::json::parse(R"({"src":"/assets/icon.svg","sizes":"any","type":"image/svg+xml","purpose":"any maskable"})"));
}

}  // namespace
