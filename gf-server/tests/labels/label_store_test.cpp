/*
 * Tests the label store as a whole: what it loads and logs at startup, how it notices that the
 * file was changed by someone else, and that snapshots stay fixed while appends go on. Reads go
 * through the fixture's helpers, and the captured log shows whether an operation rebuilt the
 * index. A last test covers the form and uniqueness of batch ids.
 */
#include "label_store_fixture.hpp"
#include "labels/batch_id.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

namespace gf::labels::test {
namespace {

using gf::test::read_file;
using gf::test::write_file;

TEST_F(LabelStoreTest, StartupWithoutFileIsEmptyAndQuiet) {
    ::testing::internal::CaptureStdout();
    open();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("INFO label store loaded"), std::string::npos) << out;
    EXPECT_NE(out.find("entries=0 labels=0"), std::string::npos) << out;
    EXPECT_EQ(out.find("WARN"), std::string::npos);
    EXPECT_EQ(out.find("ERROR"), std::string::npos);
    EXPECT_TRUE(labels().empty());
}

TEST_F(LabelStoreTest, StartupReadsTheFile) {
    // The third line names b without a label, which clears the earlier "partial". That leaves
    // three entries and one label, while both files still count as mentioned.
    write_file(path, "{\"file\":\"a\",\"label\":\"normal\"}\n{\"file\":\"b\",\"label\":\"partial\"}\n{\"file\":\"b\"}\n");
    ::testing::internal::CaptureStdout();
    open();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("entries=3 labels=1"), std::string::npos) << out;
    EXPECT_EQ(labels(), (PlainLabels{{"a", "normal"}}));
    auto m = mentioned_count(*store);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, 2u);
}

TEST_F(LabelStoreTest, OutsideChangesAreSeen) {
    open();
    append({"a"}, LabelValue::normal);
    std::string text = read_file(path);

    // an outside program appends a line: rebuilt on the next operation
    write_file(path, text + "{\"file\":\"z\",\"label\":\"petrified\"}\n");
    ::testing::internal::CaptureStdout();
    // Reading the labels is enough to pick up the outside line; no explicit refresh is needed.
    auto now = labels();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(now, (PlainLabels{{"a", "normal"}, {"z", "petrified"}}));
    EXPECT_NE(out.find("labels changed on disk; index rebuilt"), std::string::npos) << out;

    // our own appends cause no reload
    ::testing::internal::CaptureStdout();
    append({"b"}, LabelValue::partial);
    // This read gives the store a chance to compare the file with its index. If the append had not
    // been accounted for, a rebuild would be logged here.
    labels();
    out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("rebuilt"), std::string::npos) << out;

    // same size, other content: seen by the file's times (set apart here, as
    // the file system's clock may give both writes the same tick)
    std::string same = read_file(path);
    // Swapping one letter for another keeps the file length, so size alone can't reveal the edit.
    same[same.find("petrified")] = 'P';
    auto written = std::filesystem::last_write_time(path);
    write_file(path, same);
    std::filesystem::last_write_time(path, written - std::chrono::seconds(10));
    // The label comes back just as the file spells it, even though it matches none of the values
    // the tests append.
    EXPECT_EQ(labels().at("z"), "Petrified");

    // deleted: empty index
    std::filesystem::remove(path);
    EXPECT_TRUE(labels().empty());
    auto m = mentioned_count(*store);
    ASSERT_TRUE(m);
    // Deleting the file also forgets the mentioned names, not only the labels.
    EXPECT_EQ(*m, 0u);
}

TEST_F(LabelStoreTest, SnapshotOutlivesLaterAppends) {
    open();
    append({"a"}, LabelValue::normal);
    auto before = labels_snapshot(*store);
    ASSERT_TRUE(before);
    append({"a", "b"}, LabelValue::petrified);
    // The old snapshot must keep "normal" for a and know nothing of b, although both were set
    // after it was taken.
    EXPECT_EQ((*before)->to_plain(), (PlainLabels{{"a", "normal"}}));
    EXPECT_EQ(labels(), (PlainLabels{{"a", "petrified"}, {"b", "petrified"}}));
}

TEST(BatchId, SixteenHexDigitsWithVersionDigit) {
    // Twelve digits, a fixed 4, then three more make sixteen, all in lower case. regex_match tests
    // the whole string, so a longer id fails too.
    std::regex form("[0-9a-f]{12}4[0-9a-f]{3}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto id = new_batch_id();
        ASSERT_TRUE(id);
        EXPECT_TRUE(std::regex_match(*id, form)) << *id;
        seen.insert(*id);
    }
    // The set drops duplicates, so a single repeated id would bring the size below 200.
    EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace gf::labels::test
