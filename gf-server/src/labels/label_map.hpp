#pragma once
// The current label of every labelled file, as an immutable value: readers
// keep a snapshot without any lock while writers build the next one. The
// labels are spread over 65,536 small sorted lists behind 4,096 pages of 16
// pointers; a new map shares every list it does not change and copies only
// the few its entries fall in (and the pages that lead to them), so an
// append costs what it changes, never a copy of every label, and no step
// ever re-hashes them all. A list holds its labels by shared pointer: its
// copy is one allocation, not one per label (a table of nodes copied and
// later freed node by node took most of an append at a million files).
#include "labels/label_entry.hpp"

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace gf::labels {

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

using PlainLabels = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

class LabelMap {
public:
    LabelMap() = default;
    explicit LabelMap(PlainLabels all);

    // The file's label, or null when it has none.
    const std::string* find(std::string_view file) const;
    bool contains(std::string_view file) const { return find(file) != nullptr; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void for_each(const std::function<void(const std::string& file, const std::string& label)>& fn) const;
    // The same over one of `parts` shares of the labels (every label in
    // exactly one share), for threads that each take one.
    void for_each_part(std::size_t part, std::size_t parts,
                       const std::function<void(const std::string& file, const std::string& label)>& fn) const;
    PlainLabels to_plain() const;

    // A new map with the entries applied in order; this one is unchanged.
    LabelMap with(const std::vector<LabelEntry>& entries) const;

private:
    static constexpr std::size_t page_count = 4096;
    static constexpr std::size_t page_size = 16;
    struct Entry {
        std::string file;
        std::string label;
    };
    using Leaf = std::vector<std::shared_ptr<const Entry>>;  // by file, ascending
    struct Page {
        std::array<std::shared_ptr<const Leaf>, page_size> leaves;
    };

    std::vector<std::shared_ptr<const Page>> pages_ = std::vector<std::shared_ptr<const Page>>(page_count);
    std::size_t size_ = 0;
};

// A set of file names that grows one name at a time without ever re-hashing
// all of them at once: spread over many small sets.
class FileSet {
public:
    FileSet() : shards_(shard_count) {}
    void insert(const std::string& name);
    bool contains(std::string_view name) const;
    std::size_t size() const { return size_; }
    bool operator==(const FileSet& o) const { return size_ == o.size_ && shards_ == o.shards_; }

private:
    static constexpr std::size_t shard_count = 1024;
    std::vector<std::unordered_set<std::string, TextHash, std::equal_to<>>> shards_;
    std::size_t size_ = 0;
};

}  // namespace gf::labels
