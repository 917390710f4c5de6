/*
 * Exercises the label store directly, without HTTP: appending, undoing, listing batches, and
 * rebuilding from the file. The tests compare two views that must agree, the in-memory index
 * (`labels()`, `batches()`) and the lines read back with `load_label_entries`. An append writes a
 * line only for files whose label really changes, and an undo gives a file back its earlier label
 * only while the batch's label is still the current one. Calling `open()` again stands for a
 * restart, after which the index comes from the file alone.
 */
#include "label_store_fixture.hpp"
#include "labels/label_file.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace gf::labels::test {
namespace {

using gf::test::read_file;
using gf::test::write_file;

TEST_F(LabelStoreTest, AppendChangeFilter) {
    open();
    append({"has-normal", "has-partial"}, LabelValue::normal);
    append({"has-partial"}, LabelValue::partial);

    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::optional<LabelValue> label;
        std::vector<std::string> written;
    };
    // The cases run in order on one store and build on each other: the last one clears the `Y`
    // that the second one labelled.
    const std::vector<Case> cases = {
        {"blank, repeated, trimmed duplicates", {" ", "\u3000", " x ", "x", "x\u00A0"}, LabelValue::normal, {"x"}},
        {"letter case makes another file", {"Y", "y"}, LabelValue::normal, {"Y", "y"}},
        {"same label skipped", {"has-normal", "has-partial"}, LabelValue::normal, {"has-partial"}},
        {"clearing an unlabelled file writes nothing", {"never"}, std::nullopt, {}},
        {"clearing a labelled file", {"Y", "never"}, std::nullopt, {"Y"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto size_before = std::filesystem::file_size(path);
        auto batches_before = batches().size();
        auto r = append(c.files, c.label);
        EXPECT_EQ(r.count, c.written.size());
        // An id is handed out even when nothing was written, so holding one doesn't prove that the
        // batch exists.
        EXPECT_EQ(r.batch.size(), 16u);
        // Picks out this batch's lines by id and compares them in order, so the lines must follow
        // the order of the request.
        auto entries = load_label_entries(path).entries;
        std::vector<std::string> tail;
        for (auto& e : entries)
            if (e.batch == r.batch) tail.push_back(e.file);
        EXPECT_EQ(tail, c.written);
        if (c.written.empty()) {
            EXPECT_EQ(std::filesystem::file_size(path), size_before);
            EXPECT_EQ(batches().size(), batches_before);
            EXPECT_FALSE(revert(r.batch));  // the id was stored nowhere
        } else {
            auto newest = batches(1).at(0);
            EXPECT_EQ(newest.batch, r.batch);
            EXPECT_EQ(newest.count, c.written.size());
        }
    }
    // `Y` is absent because the last case cleared it, while `y` keeps its own label. `has-partial`
    // is normal since the third case.
    EXPECT_EQ(labels(), (PlainLabels{{"has-normal", "normal"}, {"has-partial", "normal"}, {"x", "normal"}, {"y", "normal"}}));
}

TEST_F(LabelStoreTest, AppendKeepsSourceAndLineForm) {
    open();
    // The blanks around the source must survive: unlike file names, sources are stored untrimmed.
    auto r = append({"a.png"}, LabelValue::petrified, "  triage ");
    // The whole line is compared, so the order of the keys and the final newline count too. The
    // timestamp is read back from the file because its value can't be known beforehand.
    EXPECT_EQ(read_file(path), "{\"file\":\"a.png\",\"label\":\"petrified\",\"ts\":" +
                                   std::to_string(load_label_entries(path).entries.at(0).ts) + ",\"batch\":\"" + r.batch +
                                   "\",\"source\":\"  triage \"}\n");
    EXPECT_EQ(batches(1).at(0).source, "  triage ");
    EXPECT_EQ(batches(1).at(0).label, "petrified");
}

// A caller's source starting with `undo:` is refused, since after a restart such a source marks
// the named batch as undone. The check is case-sensitive, so `Undo:` passes.
TEST_F(LabelStoreTest, UndoSourceCannotBeForged) {
    open();
    auto target = append({"a"}, LabelValue::normal);
    auto forged = append_labels(*store, {"b"}, LabelValue::normal, "undo:" + target.batch);
    ASSERT_FALSE(forged);
    EXPECT_EQ(forged.error().kind, LabelErrorKind::reserved_source);
    EXPECT_EQ(load_label_entries(path).entries.size(), 1u);
    // a mere look-alike is an ordinary source
    EXPECT_EQ(append({"b"}, LabelValue::normal, "Undo:" + target.batch).count, 1u);
}

TEST_F(LabelStoreTest, UndoRestoresWhatTheBatchReplaced) {
    open();
    append({"was-partial", "was-normal"}, LabelValue::partial);
    append({"was-normal"}, LabelValue::normal);
    // What the undo must bring back: nothing for `fresh`, partial for `was-partial`, and normal
    // for `was-normal`, its latest label before this batch and not its first.
    auto batch = append({"fresh", "was-partial", "was-normal", "relabelled"}, LabelValue::petrified);
    append({"relabelled"}, LabelValue::normal);  // relabelled since: left alone
    ASSERT_EQ(batch.count, 4u);

    auto undo = revert(batch.batch);
    ASSERT_TRUE(undo);
    // Four files were changed and `relabelled` has moved on since, which leaves three.
    EXPECT_EQ(undo->restored, 3u);
    EXPECT_EQ(labels(), (PlainLabels{{"was-partial", "partial"}, {"was-normal", "normal"}, {"relabelled", "normal"}}));
    auto list = batches();
    EXPECT_EQ(list.at(0).batch, undo->batch);
    EXPECT_EQ(list.at(0).source, "undo:" + batch.batch);
    EXPECT_EQ(list.at(0).label, std::nullopt);
    EXPECT_EQ(list.at(0).count, 3u);
    for (const auto& b : list) EXPECT_EQ(b.undone, b.batch == batch.batch) << b.batch;

    // twice in a row: nothing left to restore
    auto again = revert(batch.batch);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->restored, 0u);

    // undoing the undo puts the batch's labels back, and marks the undo
    auto redo = revert(undo->batch);
    ASSERT_TRUE(redo);
    EXPECT_EQ(redo->restored, 3u);
    EXPECT_EQ(labels().at("fresh"), "petrified");
    // The redo is at 0 and the undo right behind it, so the repeated undo that restored nothing
    // left no entry between them.
    EXPECT_TRUE(batches().at(1).undone);

    // a restart rebuilds the undone marks from the file alone
    open();
    // The first batch stays marked undone even though the redo put its labels back: the mark
    // records that an undo happened, not what the labels are now.
    for (const auto& b : batches()) {
        if (b.batch == batch.batch || b.batch == undo->batch) {
            EXPECT_TRUE(b.undone) << b.batch;
        }
    }
}

TEST_F(LabelStoreTest, UndoWorkedCases) {
    open();
    // Undoing a batch that cleared labels: `p` goes from partial to none, and the undo makes it
    // partial again.
    auto cleared = [&] {
        append({"p"}, LabelValue::partial);
        return append({"p", "none"}, std::nullopt);
    }();
    EXPECT_EQ(cleared.count, 1u);  // "none" had no label
    auto u = revert(cleared.batch);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->restored, 1u);
    EXPECT_EQ(labels().at("p"), "partial");

    // An unknown id is an error, whereas the known batch below with nothing left to restore
    // succeeds with a count of 0.
    EXPECT_FALSE(revert("0000000000000000"));
    auto all_relabelled = append({"q"}, LabelValue::normal);
    append({"q"}, LabelValue::partial);
    auto none = revert(all_relabelled.batch);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->restored, 0u);
    bool marked = false;
    for (const auto& b : batches())
        if (b.batch == all_relabelled.batch) marked = b.undone;
    // The batch counts as undone even though its only file had been relabelled and no label was
    // restored.
    EXPECT_TRUE(marked);
}

// The label to restore is the one from before the batch's first line. `f` goes normal, partial,
// petrified, with the last two in batch `B`, so the undo gives normal, not partial, and counts the
// file once.
TEST_F(LabelStoreTest, UndoOfBatchWithTwoLinesForOneFile) {
    write_file(path,
               "{\"file\":\"f\",\"label\":\"normal\",\"ts\":1,\"batch\":\"old\"}\n"
               "{\"file\":\"f\",\"label\":\"partial\",\"ts\":2,\"batch\":\"B\"}\n"
               "{\"file\":\"f\",\"label\":\"petrified\",\"ts\":3,\"batch\":\"B\"}\n");
    open();
    auto u = revert("B");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->restored, 1u);
    EXPECT_EQ(labels().at("f"), "normal");
}

TEST_F(LabelStoreTest, BatchOlderThanTheCapIsStillUndone) {
    std::string text = "{\"file\":\"old\",\"label\":\"normal\",\"ts\":1,\"batch\":\"ancient\"}\n";
    // With `ancient` this makes 1001 batches, one more than the list keeps, so the oldest drops
    // out of the list.
    for (int i = 0; i < 1000; ++i)
        text += "{\"file\":\"f" + std::to_string(i) + "\",\"label\":\"partial\",\"ts\":2,\"batch\":\"b" +
                std::to_string(i) + "\"}\n";
    write_file(path, text);
    open();
    EXPECT_EQ(batches().size(), 1000u);
    // The undo must find the batch's lines although it is no longer listed. `old` had no label
    // before it, so it ends up unlabelled.
    auto u = revert("ancient");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->restored, 1u);
    EXPECT_EQ(labels().count("old"), 0u);
    // The undo is a new batch at the front, and the list still holds 1000, so an older entry made
    // room for it.
    EXPECT_EQ(batches().size(), 1000u);
    EXPECT_EQ(batches(1).at(0).batch, u->batch);
}

TEST_F(LabelStoreTest, RecentBatchesLimits) {
    open();
    for (int i = 0; i < 3; ++i) {
        std::string file = "f";
        file += std::to_string(i);
        append({file}, LabelValue::normal);
    }
    // Here 0 really means none; the HTTP endpoint is what raises it to 1. A limit above the number
    // of batches returns what there is.
    EXPECT_TRUE(batches(0).empty());
    auto all = batches(50);
    ASSERT_EQ(all.size(), 3u);
    auto two = batches(2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0], all[0]);
    EXPECT_EQ(two[1], all[1]);
    EXPECT_EQ(load_label_entries(path).entries.back().batch, all[0].batch);  // newest first
}

TEST_F(LabelStoreTest, FailedWriteLeavesTheIndexAlone) {
    // A regular file stands where the path needs a directory, so the label file can't be created,
    // whatever rights the test runs with.
    write_file(dir / "plain", "x");
    path = dir / "plain" / "labels.jsonl";
    ::testing::internal::CaptureStdout();
    open();
    ::testing::internal::GetCapturedStdout();
    auto r = append_labels(*store, {"a"}, LabelValue::normal, "bulk");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, LabelErrorKind::io);
    EXPECT_FALSE(r.error().message.empty());
    // The index may change only after the write succeeded; otherwise it would show a label that a
    // restart loses.
    EXPECT_TRUE(labels().empty());
    EXPECT_TRUE(batches().empty());
}

TEST_F(LabelStoreTest, ConcurrentAppendsLoseNothing) {
    open();
    constexpr int threads = 6, per_thread = 40;
    std::vector<std::thread> pool;
    std::atomic<int> failures{0};
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            // Each append carries a name of its own, such as `t2-7`, plus `shared`, which the
            // threads fight over with alternating labels. An append that finds `shared` already at
            // its label writes only its own line.
            for (int i = 0; i < per_thread; ++i) {
                std::string own = "t";
                own += std::to_string(t);
                own += '-';
                own += std::to_string(i);
                auto r = append_labels(*store, {own, "shared"},
                                       i % 2 ? LabelValue::normal : LabelValue::partial, "bulk");
                if (!r) ++failures;
            }
        });
    for (auto& th : pool) th.join();
    EXPECT_EQ(failures.load(), 0);
    auto now = labels();
    // 6 × 40 = 240 own names, plus `shared`, gives 241. A lost update would leave fewer.
    EXPECT_EQ(now.size(), threads * per_thread + 1u);
    // the file alone tells the same story, with every batch's lines together
    auto entries = load_label_entries(path).entries;
    // Replays the file with the last line winning. The final label of `shared` depends on timing,
    // but the index and the file must agree on it. No append here clears a label, so each line has
    // one to dereference.
    std::map<std::string, std::string> replay;
    for (auto& e : entries) replay[e.file] = *e.label;
    for (auto& [file, label] : now) EXPECT_EQ(replay.at(file), label) << file;
    // A batch is closed once a line of another batch follows it. Seeing a closed id again means
    // that two appends mixed their lines.
    std::set<std::string> closed;
    std::optional<std::string> current;
    for (auto& e : entries) {
        if (e.batch != current) {
            if (current) closed.insert(*current);
            EXPECT_FALSE(closed.contains(*e.batch)) << "interleaved batch " << *e.batch;
            current = e.batch;
        }
    }
    // nothing written by this process looked like an outside change
    ::testing::internal::CaptureStdout();
    // Reading the labels gives the store the chance to notice a changed file; a message with
    // `rebuilt` would mean it took its own writes for someone else's.
    labels();
    EXPECT_EQ(::testing::internal::GetCapturedStdout().find("rebuilt"), std::string::npos);
}

}  // namespace
}  // namespace gf::labels::test
