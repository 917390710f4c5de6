#pragma once
// The label file and its index: the one view of labels.jsonl the process
// has. The index follows the file by size: the store's own appends move the
// remembered length past their write, any other change of size rebuilds it.
#include "labels/index_lock.hpp"
#include "labels/label_error.hpp"
#include "labels/label_index.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <vector>

namespace gf::labels {

class LabelStore {
public:
    explicit LabelStore(std::filesystem::path path) : path_(std::move(path)) {}
    LabelStore(const LabelStore&) = delete;
    LabelStore& operator=(const LabelStore&) = delete;

    const std::filesystem::path& path() const { return path_; }
    IndexLock& index() { return index_; }

private:
    std::filesystem::path path_;
    IndexLock index_;
};

// Start-up: loads the file (a missing or unreadable one gives an empty index)
// and logs "label store loaded".
LabelResult<std::shared_ptr<LabelStore>> load_label_store(const std::filesystem::path& path);

// Blocking. Brings the index up to date when the file's size, change time
// or identity differ from what it remembers: lines another program
// appended are read on their own, any other change rebuilds it whole.
LabelResult<void> refresh_label_index(LabelStore& store);

// Under the write lock, after this process wrote `lines` (one batch, in one
// write that returned the file's length `len`): indexes them and records
// their summary. Lines another program appended just before them are read
// in too, in file order, and the summary then comes from the file.
void record_written_batch(LabelStore& store, LabelIndex& index, const std::vector<LabelEntry>& lines,
                          std::uint64_t len, LabelBatch summary);

// Blocking. The current labels, to be read without any lock.
LabelResult<LabelSnapshot> labels_snapshot(LabelStore& store);

// Blocking. Distinct files any line named, cleared ones included.
LabelResult<std::size_t> mentioned_count(LabelStore& store);

}  // namespace gf::labels
