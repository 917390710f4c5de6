// What a failed or interrupted label write leaves behind: on a full disk,
// after a kill in the middle of a large append, and after a failure inside
// the store. A failure must mean that nothing changed.
#include "label_store_fixture.hpp"
#include "labels/label_file.hpp"
#include "support/small_tmpfs.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

namespace gf::labels::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names(const std::string& prefix, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i) + "-0123456789abcdef0123456789abcdef.png");
    return out;
}

// Lines per batch id, read straight from the file.
std::map<std::string, std::size_t> lines_per_batch(const fs::path& path) {
    std::map<std::string, std::size_t> out;
    for (const auto& e : load_label_entries(path).entries) ++out[e.batch.value_or("")];
    return out;
}

class LabelsOnAFullDisk : public LabelStoreTest {
protected:
    void SetUp() override {
        if (!disk.mounted()) GTEST_SKIP() << disk.why();
        path = disk / "labels.jsonl";
        open();
    }
    gf::test::SmallTmpfs disk{std::uint64_t{2} << 20};
};

TEST_F(LabelsOnAFullDisk, AFailedAppendOrUndoLeavesFileAndIndexAsTheyWere) {
    const auto first = append(names("a", 448), LabelValue::normal);
    ASSERT_EQ(first.count, 448u);
    const std::string before = gf::test::read_file(path);
    const PlainLabels labels_before = labels();
    disk.fill_leaving(16 << 10);

    // Far more than the room left: the write stops part-way.
    auto bulk = append_labels(*store, names("b", 3000), LabelValue::petrified, "bulk");
    ASSERT_FALSE(bulk);
    EXPECT_EQ(bulk.error().kind, LabelErrorKind::io);
    EXPECT_EQ(gf::test::read_file(path), before);
    EXPECT_EQ(labels(), labels_before);

    // Clearing every file first leaves the undo 448 lines to write.
    fs::remove(disk / "filler");
    ASSERT_EQ(append(names("a", 448), std::nullopt).count, 448u);
    const std::string cleared = gf::test::read_file(path);
    disk.fill_leaving(8 << 10);
    auto second = batches(2);
    auto undo = revert_batch(*store, second.at(0).batch);
    ASSERT_FALSE(undo);
    EXPECT_EQ(undo.error().kind, LabelErrorKind::io);
    EXPECT_EQ(gf::test::read_file(path), cleared);
    EXPECT_TRUE(labels().empty());
    EXPECT_FALSE(batches(1).at(0).undone);

    // A fresh store over the file agrees: nothing of the failed writes counts.
    open();
    EXPECT_TRUE(labels().empty());
    EXPECT_EQ(lines_per_batch(path).size(), 2u);

    fs::remove(disk / "filler");
    auto retried = append_labels(*store, names("b", 3000), LabelValue::petrified, "bulk");
    ASSERT_TRUE(retried) << retried.error().message;
    EXPECT_EQ(retried->count, 3000u);
}

TEST_F(LabelStoreTest, AnAppendCutShortByAKillIsRolledBackAtTheNextStart) {
    open();
    append({"a.png"}, LabelValue::normal);
    const std::string whole = gf::test::read_file(path);
    const std::string tail = R"({"file":"b.png","label":"normal","ts":1,"batch":"x"})" "\n"
                             R"({"file":"c.png","lab)";
    const auto from = whole.size();
    const auto to = from + tail.size() + 40;
    auto journal = [&](std::uint64_t a, std::uint64_t b, std::string head = "") {
        char rec[64];
        std::snprintf(rec, sizeof rec, "%020llu %020llu\n", static_cast<unsigned long long>(a),
                      static_cast<unsigned long long>(b));
        gf::test::write_file(append_journal_path(path), rec + head);
    };

    // Killed in the middle: the part that landed goes, whole lines included.
    gf::test::write_file(path, whole + tail);
    journal(from, to);
    open();
    EXPECT_EQ(gf::test::read_file(path), whole);
    EXPECT_EQ(labels(), (PlainLabels{{"a.png", "normal"}}));

    // The same with the journal naming the bytes it was writing.
    gf::test::write_file(path, whole + tail);
    journal(from, to, tail.substr(0, 64));
    open();
    EXPECT_EQ(gf::test::read_file(path), whole);

    // Killed after the journal, before its write: what another program
    // appended meanwhile is not ours to cut.
    const std::string foreign = R"({"file":"hand.png","lab)";
    gf::test::write_file(path, whole + foreign);
    journal(from, to, tail.substr(0, 64));
    open();
    EXPECT_EQ(gf::test::read_file(path), whole + foreign);

    // Killed after the write completed: the lines stay.
    const std::string done = whole + R"({"file":"b.png","label":"normal","ts":1,"batch":"x"})" "\n";
    gf::test::write_file(path, done);
    journal(from, done.size());
    open();
    EXPECT_EQ(gf::test::read_file(path), done);
    EXPECT_EQ(labels(), (PlainLabels{{"a.png", "normal"}, {"b.png", "normal"}}));
}

// A real process killed with SIGKILL in the middle of a 120,000-name
// append: a file size limit cuts its one write short, and the signal that
// brings stops it there, half its lines in the file, until it is killed.
void stop_here(int) { ::raise(SIGSTOP); }

TEST_F(LabelStoreTest, AKillDuringALargeAppendIsRolledBackAtTheNextStart) {
    constexpr int n = 120000;
    open();
    append({"seed.png"}, LabelValue::normal);
    const std::string before = gf::test::read_file(path);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto s = load_label_store(path);
        if (!s) ::_exit(2);
        const auto files = names("f", n);
        ::signal(SIGXFSZ, stop_here);
        const rlimit limit{before.size() + (4 << 20), RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        (void)append_labels(**s, files, LabelValue::partial, "bulk");
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status)) << "the append was not cut short";
    EXPECT_EQ(fs::file_size(path), before.size() + (4 << 20));  // the half that landed
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);

    open();
    EXPECT_EQ(fs::file_size(path), before.size());
    EXPECT_TRUE(gf::test::read_file(path) == before);
    EXPECT_EQ(labels(), (PlainLabels{{"seed.png", "normal"}}));
    EXPECT_EQ(append(names("f", 10), LabelValue::partial).count, 10u);
}

TEST_F(LabelStoreTest, AFailureInsideTheStoreIsRepairedFromTheFileNotPoisoned) {
    open();
    append({"a", "b"}, LabelValue::normal);
    try {
        auto w = store->index().write();
        ASSERT_TRUE(w);
        (*w)->labels = std::make_shared<const LabelMap>();  // half-way through an update
        (*w)->batches.clear();
        throw std::bad_alloc();
    } catch (const std::bad_alloc&) {
    }
    EXPECT_EQ(labels(), (PlainLabels{{"a", "normal"}, {"b", "normal"}}));
    EXPECT_EQ(batches().size(), 1u);
    EXPECT_EQ(append({"c"}, LabelValue::partial).count, 1u);
    auto reverted = revert(batches(1).at(0).batch);
    ASSERT_TRUE(reverted);
    EXPECT_EQ(reverted->restored, 1u);
}

TEST_F(LabelStoreTest, OverlongSourcesAndNamesAreRefusedBeforeAnythingIsWritten) {
    open();
    append({"a.png"}, LabelValue::normal);
    const std::string before = gf::test::read_file(path);
    struct Case {
        std::vector<std::string> files;
        std::string source;
        std::string message;
    } cases[] = {
        {{"b.png"}, std::string(257, 's'), "source is too long (257 bytes; at most 256)"},
        {{"b.png"}, std::string(1 << 20, 's'), "source is too long (1048576 bytes; at most 256)"},
        {{"b.png", std::string(256, 'n')}, "bulk", "file name is too long (256 bytes; at most 255)"},
        {{std::string(64 << 10, 'n')}, "bulk", "file name is too long (65536 bytes; at most 255)"},
    };
    for (const auto& c : cases) {
        auto r = append_labels(*store, c.files, LabelValue::petrified, c.source);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().kind, LabelErrorKind::too_long);
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_EQ(gf::test::read_file(path), before);
    }
    EXPECT_EQ(append({std::string(255, 'n')}, LabelValue::normal, std::string(256, 's')).count, 1u);
}

}  // namespace
}  // namespace gf::labels::test
