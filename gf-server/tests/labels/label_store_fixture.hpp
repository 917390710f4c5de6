/*
 * Gives each test its own folder, file path and store, with helpers that turn a failed store call
 * into a test failure plus an empty fallback value. A test calls open() before the other helpers,
 * since they dereference store, and writes the file first if the store should find one at startup.
 */
#pragma once
// A label store over a real labels.jsonl in a fresh folder.
#include "labels/label_actions.hpp"
#include "labels/label_store.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace gf::labels::test {

class LabelStoreTest : public ::testing::Test {
protected:
    void open() {
        auto s = load_label_store(path);
        ASSERT_TRUE(s) << s.error().message;
        store = *s;
    }

    PlainLabels labels() {
        auto snap = labels_snapshot(*store);
        EXPECT_TRUE(snap) << (snap ? "" : snap.error().message);
        return snap ? (*snap)->to_plain() : PlainLabels{};
    }

    AppendOutcome append(std::vector<std::string> files, std::optional<LabelValue> v, std::string source = "bulk") {
        auto r = append_labels(*store, files, v, source);
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
        return r ? *r : AppendOutcome{};
    }

    // An empty result means either a failed call, which is also recorded as a test failure, or a
    // successful one with no outcome to report.
    std::optional<RevertOutcome> revert(const std::string& id) {
        auto r = revert_batch(*store, id);
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
        return r ? *r : std::nullopt;
    }

    std::vector<LabelBatch> batches(std::size_t limit = 1000) {
        auto r = recent_batches(*store, limit);
        EXPECT_TRUE(r);
        return r ? *r : std::vector<LabelBatch>{};
    }

    gf::test::TempDir dir{"gf-labels"};
    // Initialised from dir, so it must stay declared after it.
    std::filesystem::path path = dir / "labels.jsonl";
    std::shared_ptr<LabelStore> store;
};

}  // namespace gf::labels::test
