/*
 * Checks how the in-memory index is derived from label entries, built here by hand so that no file
 * is involved. A rebuild replays the entries in order into current labels, mentioned files and a
 * capped list of batch summaries, with batch_pos mapping an id to its place in that list. Later
 * changes go through push_batch, mark_batch_undone and apply_label_entries, which must keep the
 * list and the map in step and leave label snapshots already handed out unchanged.
 */
#include "labels/label_index.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace gf::labels {
namespace {

// Batch and source default to absent, so a short call stands for a line that belongs to no batch.
LabelEntry line(std::string file, std::optional<std::string> label, std::optional<std::string> batch = {},
                std::optional<std::string> source = {}, std::uint64_t ts = 1) {
    return LabelEntry{std::move(file), std::move(label), ts, std::move(batch), std::move(source)};
}

TEST(LabelIndexRebuild, CurrentLabelsMentionedAndSummaries) {
    LabelIndex index;
    index.file_len = 77;
    rebuild_label_index(index, {
                                   line("a", "normal", "b1", std::nullopt, 10),
                                   line("b", "partial", "b2", "bulk", 11),
                                   line("a", "petrified", "b1", "later", 12),  // not adjacent to its batch's first
                                   line("b", std::nullopt),
                                   line("c", "normal"),
                               });
    EXPECT_EQ(index.labels->to_plain(), (PlainLabels{{"a", "petrified"}, {"c", "normal"}}));
    // b counts as mentioned although its last line cleared its label.
    EXPECT_EQ(index.mentioned.size(), 3u);
    EXPECT_TRUE(index.mentioned.contains("b"));
    ASSERT_EQ(index.batches.size(), 2u);
    // Time, label and source come from the batch's first line, and later lines only raise the
    // count. The first b1 line has no source, so it reads "unknown" even though the second says
    // "later".
    EXPECT_EQ(index.batches[0], (LabelBatch{"b1", "unknown", "normal", 10, 2, false}));
    EXPECT_EQ(index.batches[1], (LabelBatch{"b2", "bulk", "partial", 11, 1, false}));
    EXPECT_EQ(index.batch_pos.at("b2"), 1u);
    EXPECT_EQ(index.file_len, 77u);  // the caller's to set
}

TEST(LabelIndexRebuild, UndoSourcesMarkExactIds) {
    LabelIndex index;
    rebuild_label_index(index, {
                                   line("a", "normal", "x1"),
                                   line("a", "normal", "x2"),
                                   line("a", "normal", "x3"),
                                   line("a", "normal", "x4"),
                                   line("a", std::nullopt, "u1", "undo:x1"),
                                   line("a", std::nullopt, "u2", "Undo:x2"),
                                   line("a", std::nullopt, "u3", "undox3"),
                                   line("a", std::nullopt, "u4", "undo:nope"),
                               });
    // Only x1 is undone: the prefix must be exactly "undo:", in lower case and with the colon, and
    // an id that matches no batch is ignored. The undo lines form batches of their own.
    std::map<std::string, bool> undone;
    for (const auto& b : index.batches) undone[b.batch] = b.undone;
    EXPECT_EQ(undone, (std::map<std::string, bool>{{"x1", true}, {"x2", false}, {"x3", false}, {"x4", false},
                                                   {"u1", false}, {"u2", false}, {"u3", false}, {"u4", false}}));
}

TEST(LabelIndexBatches, CapKeepsTheNewestThousand) {
    std::vector<LabelEntry> lines;
    for (int i = 0; i <= 1000; ++i) {
        std::string batch = "b";
        batch += std::to_string(i);
        lines.push_back(line("f", "normal", batch));
    }
    lines.push_back(line("f", std::nullopt, "u", "undo:b0"));  // names a batch the cap drops
    LabelIndex index;
    rebuild_label_index(index, lines);
    // b0 to b1000 plus u make 1002 batches, so the two oldest, b0 and b1, are dropped.
    ASSERT_EQ(index.batches.size(), 1000u);
    EXPECT_EQ(index.batches.front().batch, "b2");
    EXPECT_EQ(index.batches.back().batch, "u");
    EXPECT_FALSE(index.batch_pos.contains("b0"));
    EXPECT_FALSE(index.batch_pos.contains("b1"));
    // Dropping from the front shifts the rest, so each stored position has to move with its batch.
    for (std::size_t i = 0; i < index.batches.size(); ++i) EXPECT_EQ(index.batch_pos.at(index.batches[i].batch), i);

    push_batch(index, LabelBatch{"new", "bulk", "normal", 5, 1, false});
    ASSERT_EQ(index.batches.size(), 1000u);
    EXPECT_EQ(index.batches.front().batch, "b3");
    // The list was already full, so adding one batch drops b2: b3 moves to position 0 and the new
    // one takes the last place, 999.
    EXPECT_EQ(index.batch_pos.at("new"), 999u);
    EXPECT_EQ(index.batch_pos.at("b3"), 0u);
    EXPECT_FALSE(index.batch_pos.contains("b2"));

    mark_batch_undone(index, "b2");  // dropped: nothing changes
    mark_batch_undone(index, "never");
    for (const auto& b : index.batches) EXPECT_FALSE(b.undone) << b.batch;
    // With b3 at the front, b500 sits at position 497; a stale position would mark a neighbour
    // instead.
    mark_batch_undone(index, "b500");
    EXPECT_TRUE(index.batches[index.batch_pos.at("b500")].undone);
}

TEST(LabelIndexApply, NewSnapshotLeavesOldOneIntact) {
    LabelIndex index;
    rebuild_label_index(index, {line("a", "normal")});
    // Holding the snapshot across the change shows that applying entries puts a new map in the
    // index instead of editing the shared one.
    LabelSnapshot before = index.labels;
    apply_label_entries(index, {line("a", std::nullopt), line("b", "partial")});
    EXPECT_EQ(before->to_plain(), (PlainLabels{{"a", "normal"}}));
    EXPECT_EQ(index.labels->to_plain(), (PlainLabels{{"b", "partial"}}));
    EXPECT_EQ(index.mentioned.size(), 2u);
}

TEST(LabelBatchJson, KeysAndNullLabel) {
    auto o = serialize_label_batch(LabelBatch{"id", "undo:x", std::nullopt, 9, 3, true});
    // Comparing the serialized text also fixes the key order, and an absent label is written as
    // null rather than left out.
    EXPECT_EQ(boost::json::serialize(o), R"({"batch":"id","ts":9,"source":"undo:x","label":null,"count":3,"undone":true})");
}

}  // namespace
}  // namespace gf::labels
