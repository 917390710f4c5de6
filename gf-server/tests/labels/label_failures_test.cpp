// What a failed or interrupted label write leaves behind: on a full disk,
// after a kill in the middle of a large append, and after a failure inside
// the store. A failure must mean that nothing changed.
#include "label_store_fixture.hpp"
#include "core/failpoint.hpp"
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
#include <sstream>
#include <thread>
#include <unordered_set>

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

// What is left of `before` once the bytes after it are read: the file may
// only have grown by white space (the blanked part of a failed write).
::testing::AssertionResult only_blanks_after(const std::string& file, const std::string& before) {
    if (!file.starts_with(before)) return ::testing::AssertionFailure() << "the file no longer begins as before";
    for (std::size_t i = before.size(); i < file.size(); ++i)
        if (file[i] != ' ' && file[i] != '\n')
            return ::testing::AssertionFailure() << "byte " << i << " is " << file[i] << ": " << file.substr(i, 80);
    return ::testing::AssertionSuccess();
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

TEST_F(LabelsOnAFullDisk, AFailedAppendOrUndoLeavesNoLineThatCounts) {
    const auto first = append(names("a", 448), LabelValue::normal);
    ASSERT_EQ(first.count, 448u);
    const std::string before = gf::test::read_file(path);
    const PlainLabels labels_before = labels();
    disk.fill_leaving(16 << 10);

    // Far more than the room left: the write stops part-way.
    auto bulk = append_labels(*store, names("b", 3000), LabelValue::petrified, "bulk");
    ASSERT_FALSE(bulk);
    EXPECT_EQ(bulk.error().kind, LabelErrorKind::io);
    EXPECT_TRUE(only_blanks_after(gf::test::read_file(path), before));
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
    EXPECT_TRUE(only_blanks_after(gf::test::read_file(path), cleared));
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

// Another program appends to the file in a tight loop while bulks fail:
// every line it managed to write is still there, whole, and nothing of the
// failed bulks counts.
TEST_F(LabelsOnAFullDisk, AFailedAppendKeepsEveryLineAnotherProgramAppended) {
    // Room for what the other program appends beside the failed writes.
    gf::test::SmallTmpfs roomy{std::uint64_t{8} << 20};
    path = roomy / "labels.jsonl";
    open();
    append({"seed.png"}, LabelValue::normal);
    const fs::path stop = dir / "stop", written = dir / "written";
    const std::string script =
        "import os, sys, time\n"
        "path, stop, out = sys.argv[1:4]\n"
        "done = []\n"
        "i = 0\n"
        "while not os.path.exists(stop):\n"
        "    if i >= 20000:\n"
        "        time.sleep(0.01)\n"
        "        continue\n"
        "    line = ('{\"file\":\"hand-%d.png\",\"label\":\"partial\"}\\n' % i).encode()\n"
        "    fd = os.open(path, os.O_WRONLY | os.O_APPEND)\n"
        "    try:\n"
        "        if os.write(fd, line) == len(line): done.append(i)\n"
        "    except OSError:\n"
        "        pass\n"
        "    os.close(fd)\n"
        "    i += 1\n"
        "open(out, 'w').write(' '.join(map(str, done)))\n";
    gf::test::write_file(dir / "appender.py", script);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl("/usr/bin/python3", "python3", (dir / "appender.py").c_str(), path.c_str(), stop.c_str(),
                written.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    auto appended = [&] { return gf::test::read_file(path).find("hand-") != std::string::npos; };
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !appended() && std::chrono::steady_clock::now() < until;)
        std::this_thread::yield();
    ASSERT_TRUE(appended()) << "the other program never appended";

    // Each bulk fails part-way on the full disk, or after its whole write
    // when the flush fails (the other program's lines then land right
    // behind ours).
    int failed = 0;
    constexpr int rounds = 80;
    for (int round = 0; round < rounds; ++round) {
        const bool full_disk = round % 2 == 0;
        if (full_disk) roomy.fill_leaving(24 << 10);
        else failpoint::arm_hits(failpoint::labels_fsync, failpoint::Fault::io_error, 1);
        if (!append_labels(*store, names("b" + std::to_string(round) + "-", 600), LabelValue::petrified, "bulk"))
            ++failed;
        failpoint::disarm_all();
        if (full_disk) fs::remove(roomy / "filler");
    }
    gf::test::write_file(stop, "");
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_GT(failed, 0);

    // Each line of the other program as it ends the line it is on: one of
    // its own writes cut short by the full disk runs on into its next.
    std::unordered_set<std::string> present;
    std::istringstream file(gf::test::read_file(path));
    for (std::string line; std::getline(file, line);)
        if (auto brace = line.rfind('{'); brace != std::string::npos) present.insert(line.substr(brace));
    std::istringstream done(gf::test::read_file(written));
    int lines = 0;
    for (int i; done >> i; ++lines)
        ASSERT_TRUE(present.contains(R"({"file":"hand-)" + std::to_string(i) + R"(.png","label":"partial"})"))
            << "line " << i << " of the other program is gone";
    EXPECT_GT(lines, 0);
    std::size_t counted_from_failed = 0;
    for (const auto& e : load_label_entries(path).entries)
        if (e.file.starts_with("b") && e.label == "petrified") ++counted_from_failed;
    // Bulks that succeeded wrote all their 600 lines; failed ones none that count.
    EXPECT_EQ(counted_from_failed, static_cast<std::size_t>(rounds - failed) * 600);
}

// The journal beside the file and what a kill at each point of an append
// leaves; the next start blanks the part of our write that landed and
// nothing else, whatever another program appended while we were down.
TEST_F(LabelStoreTest, AnInterruptedAppendIsBlankedAtTheNextStartAndNothingElse) {
    const std::string seed = R"({"file":"a.png","label":"normal","ts":1})" "\n";
    const std::string ours = R"({"file":"b.png","label":"normal","ts":2,"batch":"x"})" "\n"
                             R"({"file":"c.png","label":"normal","ts":2,"batch":"x"})" "\n";
    const std::string torn = ours.substr(0, ours.size() - 20);
    const std::string hand = R"({"file":"hand.png","label":"partial"})" "\n";
    struct Case {
        const char* what;
        std::string landed;   // after the seed: ours as far as it came, then the other program's
        std::string theirs;   // the other program's part of it, which must stay as it is
        PlainLabels labels;
    } cases[] = {
        {"killed in the middle", torn, "", {{"a.png", "normal"}}},
        {"killed in the middle, then a line appended", torn + hand, hand,
         {{"a.png", "normal"}, {"hand.png", "partial"}}},
        {"killed after a whole line, then a line appended that begins like ours",
         ours.substr(0, ours.find('\n') + 1) + hand, hand, {{"a.png", "normal"}, {"hand.png", "partial"}}},
        {"killed before the write, then a line appended", hand, hand, {{"a.png", "normal"}, {"hand.png", "partial"}}},
        {"killed before the write, then half a line appended", R"({"file":"hand.png","lab)",
         R"({"file":"hand.png","lab)", {{"a.png", "normal"}}},
        {"killed after the write", ours, "", {{"a.png", "normal"}, {"b.png", "normal"}, {"c.png", "normal"}}},
        {"killed after the write, then a line appended", ours + hand, hand,
         {{"a.png", "normal"}, {"b.png", "normal"}, {"c.png", "normal"}, {"hand.png", "partial"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        gf::test::write_file(path, seed + c.landed);
        char rec[64];
        std::snprintf(rec, sizeof rec, "%020zu %020zu\n", seed.size(), seed.size() + ours.size());
        gf::test::write_file(append_journal_path(path), rec + ours);
        open();
        const std::string file = gf::test::read_file(path);
        EXPECT_EQ(file.size(), seed.size() + c.landed.size());  // nothing is ever cut off
        EXPECT_TRUE(file.ends_with(c.theirs));
        EXPECT_EQ(labels(), c.labels);
        EXPECT_EQ(fs::file_size(append_journal_path(path)), 0u);
    }
}

// Another program's link under the journal's name: a hard link to the
// settings or the catalog, or a symbolic link. Appends, undos and the next
// start write only into a journal of their own and leave the file alone.
TEST_F(LabelStoreTest, TheJournalIsNeverWrittenThroughALinkUnderItsName) {
    const fs::path other = dir / "config.env", journal = append_journal_path(path);
    const std::string settings = "BIND_ADDR=127.0.0.1:3000\n";
    for (bool hard : {true, false}) {
        SCOPED_TRACE(hard ? "hard link" : "symbolic link");
        fs::remove(journal);
        // Begins like a journal, so that a start that took it for one would act.
        char rec[64];
        std::snprintf(rec, sizeof rec, "%020d %020d\n", 0, 4096);
        gf::test::write_file(other, rec + settings);
        const std::string before = gf::test::read_file(other);
        if (hard) fs::create_hard_link(other, journal);
        else fs::create_symlink(other, journal);
        open();
        const auto batch = append({"a.png", "b.png"}, LabelValue::normal).batch;
        ASSERT_TRUE(revert(batch));
        open();
        EXPECT_EQ(gf::test::read_file(other), before);
        EXPECT_TRUE(labels().empty());
        EXPECT_FALSE(fs::is_symlink(journal));
        EXPECT_EQ(fs::hard_link_count(journal), 1u);
    }
}

// A real process killed with SIGKILL in the middle of a 20,000-name
// append: a file size limit cuts its one write short, and the signal that
// brings stops it there, half its lines in the file, until it is killed.
// Then another program appends a whole, synced line before the next start.
void stop_here(int) { ::raise(SIGSTOP); }

TEST_F(LabelStoreTest, AKillDuringALargeAppendIsBlankedAtTheNextStartAndLaterLinesStay) {
    constexpr int n = 20000;
    open();
    // Longer than the append, so that the journal (as long as the append)
    // fits under the size limit and the labels file does not.
    std::string seed;
    for (int i = 0; i < 60000; ++i)
        seed += R"({"file":"seed)" + std::to_string(i) + R"(.png","label":"normal","ts":1})" "\n";
    gf::test::write_file(path, seed);
    open();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto s = load_label_store(path);
        if (!s) ::_exit(2);
        const auto files = names("f", n);
        ::signal(SIGXFSZ, stop_here);
        const rlimit limit{seed.size() + (1 << 20), RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        (void)append_labels(**s, files, LabelValue::partial, "bulk");
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status)) << "the append was not cut short";
    EXPECT_EQ(fs::file_size(path), seed.size() + (1 << 20));  // the part that landed
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);

    const std::string hand = R"({"file":"hand.png","label":"petrified"})";
    const std::string cmd = "printf '%s\\n' '" + hand + "' >> '" + path.string() + "' && sync '" + path.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);

    open();
    const std::string file = gf::test::read_file(path);
    EXPECT_TRUE(file.starts_with(seed));
    EXPECT_TRUE(file.ends_with(hand + "\n"));
    const PlainLabels now = labels();
    EXPECT_EQ(now.size(), 60001u);
    EXPECT_EQ(now.count("f0-0123456789abcdef0123456789abcdef.png"), 0u);
    EXPECT_EQ(now.at("hand.png"), "petrified");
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
