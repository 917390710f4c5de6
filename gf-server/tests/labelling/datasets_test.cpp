/*
 * Checks what /label/datasets lists: the dataset folders with their counts, then the image cache
 * as a virtual entry at the end. The folders are laid out on disk first and the list is requested
 * afterwards, with modification times set by hand wherever order or the kept cache count depends
 * on them. The last tests call the image name check and the folder scan directly, without a
 * server.
 */
#include "labelling_server.hpp"

#include "handlers/label/image_files.hpp"

#include <gtest/gtest.h>

namespace gf::labelling::test {
namespace {

using std::filesystem::file_time_type;

// A larger seconds_ago means an older file. Adding or removing an entry renews a folder's own
// time, so for a folder this has to come after the changes to its contents.
void set_mtime(const fs::path& p, int seconds_ago) {
    fs::last_write_time(p, file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

TEST(LabelDatasets, EmptyDatasetsFolderListsOnlyTheCacheWithItsImageCount) {
    LabellingServer s;
    // Only a.JPG and b.Webp count, as case does not matter in the extension. The others have a
    // leading dot, another extension, none, or an empty one. The image in the subfolder and the
    // symbolic link made below are left out as well, which gives the 2 in the reply.
    for (const char* name : {"a.JPG", "b.Webp", ".c.png", "d.txt", "e", "f."}) s.put_cache_file(name);
    fs::create_directories(s.state.cache_dir / "full");
    gf::test::write_file(s.state.cache_dir / "full" / "x.png", "img");
    fs::create_symlink(s.state.cache_dir / "a.JPG", s.state.cache_dir / "link.png");

    auto reply = s.get("/label/datasets");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.body, R"({"datasets":[{"count":2,"name":"::cache","title":"All cached images","virtual":true}]})");
}

TEST(LabelDatasets, CountsComeFromAUsableManifestElseFromMetadataLines) {
    struct Case {
        const char* name;
        std::optional<std::string> manifest;
        std::uint64_t count;
    };
    // Three lines with content: the empty line and the one of blanks do not count, a CRLF ending
    // does no harm, and the last line counts without a newline.
    const std::string metadata = "{\"file\":\"a.png\"}\n\n{\"file\":\"b.png\"}\r\n  \n{\"file\":\"c.png\"}";
    // Only a non-negative whole number in a JSON object is taken from the manifest, with or
    // without a byte order mark. Anything else, even 10.0 or "10", falls back to the 3 metadata
    // lines. The largest count is 2^64 - 1, the top of the unsigned range.
    const std::vector<Case> cases = {
        {"no-manifest", std::nullopt, 3},
        {"whole-count", R"({"count": 10})", 10},
        {"bom-manifest", "\xEF\xBB\xBF{\"count\": 7}", 7},
        {"fraction-count", R"({"count": 10.0})", 3},
        {"negative-count", R"({"count": -1})", 3},
        {"text-count", R"({"count": "10"})", 3},
        {"not-an-object", "[1]", 3},
        {"not-json", "{count", 3},
        {"largest-count", R"({"count": 18446744073709551615})", 18446744073709551615ull},
    };
    LabellingServer s;
    for (const auto& c : cases) s.make_dataset(c.name, metadata, c.manifest);

    auto body = s.get_object("/label/datasets");
    std::map<std::string, std::uint64_t> counts;
    for (const auto& e : body.at("datasets").as_array()) {
        const auto& o = e.as_object();
        if (o.at("name") == "::cache") continue;
        EXPECT_EQ(o.size(), 2u) << "a folder entry holds only count and name";
        // The largest count does not fit a signed 64-bit integer, so as_int64 would throw on it.
        counts[text_of(o.at("name"))] = o.at("count").to_number<std::uint64_t>();
    }
    // Checked before the lookups below, because operator[] adds a zero entry for a missing name.
    ASSERT_EQ(counts.size(), cases.size());
    for (const auto& c : cases) EXPECT_EQ(counts[c.name], c.count) << c.name;
}

TEST(LabelDatasets, ListsOnlySafeFoldersWithMetadataNewestFirstAndTheCacheLast) {
    LabellingServer s;
    // The time that sorts the list is that of metadata.jsonl. The folders are made in an order
    // that is neither by age nor by name, so only sorting by that time gives the expected list.
    set_mtime(s.make_dataset("older", "{}\n") / "metadata.jsonl", 300);
    set_mtime(s.make_dataset("newest", "{}\n") / "metadata.jsonl", 10);
    set_mtime(s.make_dataset("middle", "{}\n") / "metadata.jsonl", 100);
    // None of the entries from here on may be listed: they lack a metadata.jsonl, are not a
    // folder, have an unsafe name (a leading dot, the Windows device name "con", two dots in a
    // row), or hold a folder where the metadata file belongs.
    fs::create_directories(s.state.datasets_dir / "only-manifest");
    gf::test::write_file(s.state.datasets_dir / "only-manifest" / "manifest.json", R"({"count":4})");
    gf::test::write_file(s.state.datasets_dir / "plain-file", "x");
    s.make_dataset(".hidden", "{}\n");
    s.make_dataset("con.export", "{}\n");
    s.make_dataset("a..b", "{}\n");
    fs::create_directories(s.state.datasets_dir / "metadata-is-folder" / "metadata.jsonl");

    auto body = s.get_object("/label/datasets");
    std::vector<std::string> names;
    for (const auto& e : body.at("datasets").as_array()) names.push_back(text_of(e.at("name")));
    EXPECT_EQ(names, (std::vector<std::string>{"newest", "middle", "older", "::cache"}));
}

std::uint64_t cache_count(LabellingServer& s) {
    // Relies on the cache being the last entry of the list.
    auto list = s.get_object("/label/datasets").at("datasets").as_array();
    return list.back().as_object().at("count").as_int64();
}

// The count is kept while the folder is unchanged (its time set back here,
// as a folder changed a moment ago is listed again each time); whatever
// another program adds, removes or swaps is seen at the next request.
TEST(LabelDatasets, TheKeptCacheCountFollowsTheFolder) {
    LabellingServer s;
    for (const char* name : {"a.png", "b.png", "c.jpg"}) s.put_cache_file(name);
    set_mtime(s.state.cache_dir, 60);
    EXPECT_EQ(cache_count(s), 3u);
    // Asked twice on purpose: the second answer may come from the kept count and has to be the
    // same.
    EXPECT_EQ(cache_count(s), 3u);
    struct Case {
        const char* what;
        std::string command;
        std::uint64_t count;
    };
    const std::string dir = s.state.cache_dir.string();
    // The cases build on one another, so their order matters: 3 images, 4 with d.webp, 3 without
    // a.png, 2 once b.png is a link, and 1 when c.jpg becomes c.txt, leaving d.webp. The swap
    // keeps the number of names the same and changes only what b.png is.
    const std::vector<Case> cases = {
        {"added", "touch '" + dir + "/d.webp'", 4},
        {"removed", "rm '" + dir + "/a.png'", 3},
        {"swapped for a link", "ln -sf '" + dir + "/c.jpg' '" + dir + "/b.png.new' && mv -f '" + dir +
                                   "/b.png.new' '" + dir + "/b.png'",
         2},
        {"renamed away from an image name", "mv '" + dir + "/c.jpg' '" + dir + "/c.txt'", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(std::system(c.command.c_str()), 0);
        set_mtime(s.state.cache_dir, 30);  // older than the settle time again
        EXPECT_EQ(cache_count(s), c.count);
        EXPECT_EQ(cache_count(s), c.count);
    }
}

TEST(LabelDatasets, MissingDatasetsFolderStillOffersTheCache) {
    LabellingServer s;
    // A missing folder reads as one without datasets, not as an error.
    fs::remove_all(s.state.datasets_dir);
    s.put_cache_file("one.png");
    auto body = s.get_object("/label/datasets");
    ASSERT_EQ(body.at("datasets").as_array().size(), 1u);
    EXPECT_EQ(body.at("datasets").at(0).at("count"), 1);
}

TEST(ImageFiles, NamesNeedAnImageExtensionAndNoLeadingDot) {
    struct Case {
        const char* name;
        bool image;
    };
    // The last extension decides, in any case: "x.y.AvIf" is an image and "g.png.txt" is not. A
    // leading dot rules a name out even when an image extension follows.
    for (const Case& c : std::vector<Case>{{"a.jpg", true},
                                           {"a.JPEG", true},
                                           {"x.y.AvIf", true},
                                           {"b.webp", true},
                                           {"c.bmp", true},
                                           {"d.gif", true},
                                           {".png", false},
                                           {".c.png", false},
                                           {"png", false},
                                           {"e.", false},
                                           {"f.tiff", false},
                                           {"g.png.txt", false}})
        EXPECT_EQ(handlers::is_image_file_name(c.name), c.image) << c.name;
}

TEST(ImageFiles, ScanSortsByBytesAndSkipsNamesThatAreNotUtf8) {
    gf::test::TempDir d("gf-scan");
    // The byte 0xff cannot occur in UTF-8, so the last name is skipped. Sorting by bytes puts
    // "B.png" first, since B is 0x42 and a is 0x61.
    for (const char* name : {"b.png", "B.png", "a.png", "\xff.png"}) gf::test::write_file(d / name, "x");
    EXPECT_EQ(handlers::scan_image_files(d.path()), (std::vector<std::string>{"B.png", "a.png", "b.png"}));
    // A missing folder gives an empty list instead of throwing.
    EXPECT_TRUE(handlers::scan_image_files(d / "missing").empty());
}

}  // namespace
}  // namespace gf::labelling::test
