/*
 * Exercises reading and appending a label file of one JSON object per line, using real files in
 * temporary folders. The read tests go through load_capturing, which pairs the parsed entries with
 * the log text, so a quiet empty result can be told from a failed read or a partly skipped file.
 * The main write test compares the file byte for byte, then loads it again to show that the joined
 * result still parses.
 */
#include "labels/label_file.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace gf::labels {
namespace {

using gf::test::read_file;
using gf::test::TempDir;
using gf::test::write_file;

struct Captured {
    LoadedLabels loaded;
    std::string log;
};

Captured load_capturing(const std::filesystem::path& p) {
    ::testing::internal::CaptureStdout();
    // The load must finish before the capture ends, or its log lines would be missing from log.
    auto loaded = load_label_entries(p);
    return {std::move(loaded), ::testing::internal::GetCapturedStdout()};
}

TEST(LabelFileRead, MissingFileIsQuietAndEmpty) {
    TempDir dir("gf-labels");
    auto r = load_capturing(dir / "labels.jsonl");
    EXPECT_TRUE(r.loaded.entries.empty());
    EXPECT_EQ(r.loaded.bytes, 0u);
    EXPECT_EQ(r.log, "");
}

TEST(LabelFileRead, UnreadableFileLogsError) {
    TempDir dir("gf-labels");
    // A directory at this path exists but can't be read as a file, which sets this case apart from
    // the missing file that logs nothing.
    std::filesystem::create_directory(dir / "labels.jsonl");
    auto r = load_capturing(dir / "labels.jsonl");
    EXPECT_TRUE(r.loaded.entries.empty());
    EXPECT_EQ(r.loaded.bytes, 0u);
    EXPECT_NE(r.log.find("ERROR reading labels failed"), std::string::npos) << r.log;
}

TEST(LabelFileRead, BomCrlfBlankAndMalformedLines) {
    TempDir dir("gf-labels");
    std::string text =
        "\xEF\xBB\xBF{\"file\":\"a\",\"label\":\"normal\",\"ts\":1}\r\n"
        "\r\n"
        "   \t\n"
        "\u00A0\u3000\n"                                  // Unicode blanks only: skipped, not counted
        "{\"file\":\"b\",\"ts\":-1}\n"                      // malformed
        "\xEF\xBB\xBF{\"file\":\"c\"}\n"                    // a mark after the first line: malformed
        "{\"file\":\"d\xff\",\"label\":\"partial\"}\r\n"    // invalid byte becomes U+FFFD
        "{\"file\":\"e\"}\r";                               // last line, no line feed
    write_file(dir / "labels.jsonl", text);
    auto r = load_capturing(dir / "labels.jsonl");
    EXPECT_EQ(r.loaded.bytes, text.size());
    // Eight lines give three entries: a, d and e. Three lines are blank and pass silently; b and
    // the marked c are the two counted in skipped=2.
    ASSERT_EQ(r.loaded.entries.size(), 3u);
    EXPECT_EQ(r.loaded.entries[0], (LabelEntry{"a", "normal", 1, {}, {}}));
    EXPECT_EQ(r.loaded.entries[1].file, "d\uFFFD");
    EXPECT_EQ(r.loaded.entries[2].file, "e");
    EXPECT_NE(r.log.find("WARN malformed label lines skipped"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("skipped=2"), std::string::npos) << r.log;
    // Both malformed lines share one warning, so the log holds a single line feed.
    EXPECT_EQ(std::count(r.log.begin(), r.log.end(), '\n'), 1);
}

TEST(LabelFileWrite, CreatesFoldersAndRepairsOpenLastLine) {
    TempDir dir("gf-labels");
    auto path = dir / "deep" / "er" / "labels.jsonl";
    auto first = write_label_lines(path, {LabelEntry{"a", "normal", 3, std::nullopt, std::nullopt}});
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(read_file(path), "{\"file\":\"a\",\"label\":\"normal\",\"ts\":3}\n");
    EXPECT_EQ(*first, read_file(path).size());

    // an outside editor appends a line without its line feed
    std::string edited = read_file(path) + "{\"file\":\"x\"}";
    write_file(path, edited);
    auto second = write_label_lines(path, {LabelEntry{"b", std::nullopt, 4, "id", "bulk"},
                                           LabelEntry{"c", "partial", 4, "id", "bulk"}});
    ASSERT_TRUE(second) << second.error();
    // The leading line feed closes the x line. Without it x and b would run together into one line
    // that doesn't parse.
    std::string want = edited +
                       "\n{\"file\":\"b\",\"label\":null,\"ts\":4,\"batch\":\"id\",\"source\":\"bulk\"}\n"
                       "{\"file\":\"c\",\"label\":\"partial\",\"ts\":4,\"batch\":\"id\",\"source\":\"bulk\"}\n";
    EXPECT_EQ(read_file(path), want);
    // The returned length covers the whole file, including the outside edit and the added line
    // feed, not just the bytes of this call.
    EXPECT_EQ(*second, want.size());
    EXPECT_EQ(load_label_entries(path).entries.size(), 4u);
}

TEST(LabelFileWrite, ReportsTheSystemError) {
    TempDir dir("gf-labels");
    // A plain file standing where a folder is needed makes the write fail.
    write_file(dir / "plain", "x");
    auto r = write_label_lines(dir / "plain" / "labels.jsonl", {LabelEntry{"a", "normal", 1, {}, {}}});
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
}

}  // namespace
}  // namespace gf::labels
