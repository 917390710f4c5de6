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

// Blocking. Rebuilds the index when the file's size differs from the length
// it remembers.
LabelResult<void> refresh_label_index(LabelStore& store);

// Blocking. The current labels, to be read without any lock.
LabelResult<LabelSnapshot> labels_snapshot(LabelStore& store);

// Blocking. Distinct files any line named, cleared ones included.
LabelResult<std::size_t> mentioned_count(LabelStore& store);

}  // namespace gf::labels
