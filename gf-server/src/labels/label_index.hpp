#pragma once
// The in-memory view of the label file: current labels, files ever named,
// and the newest batch summaries.
#include "labels/label_entry.hpp"
#include "labels/label_map.hpp"

#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace gf::labels {

inline constexpr std::size_t max_batches = 1000;

struct LabelBatch {
    std::string batch;
    std::string source;                // "unknown" when the first line had none
    std::optional<std::string> label;  // of the first line; none clears
    std::uint64_t ts = 0;
    std::uint64_t count = 0;
    bool undone = false;

    bool operator==(const LabelBatch&) const = default;
};

// Keys batch, ts, source, label (null when none), count, undone.
boost::json::object serialize_label_batch(const LabelBatch& batch);

// A snapshot handed out stays valid and unchanged for as long as its holder
// keeps it.
using LabelSnapshot = std::shared_ptr<const LabelMap>;

struct LabelIndex {
    std::vector<LabelBatch> batches;  // oldest first, at most max_batches
    LabelSnapshot labels = std::make_shared<const LabelMap>();
    std::unordered_map<std::string, std::size_t> batch_pos;
    std::unordered_set<std::string> mentioned;
    std::uint64_t file_len = 0;
};

// Gathers the entries of the whole file, in file order, for a rebuild.
class LabelIndexBuilder {
public:
    void add(const LabelEntry& entry);
    // Replaces everything but file_len.
    void finish(LabelIndex& index);

private:
    PlainLabels labels_;
    std::unordered_set<std::string> mentioned_;
    std::vector<LabelBatch> batches_;
    std::unordered_map<std::string, std::size_t> pos_;
};

// Everything but file_len is rebuilt from the entries of the whole file.
void rebuild_label_index(LabelIndex& index, const std::vector<LabelEntry>& entries);
void apply_label_entries(LabelIndex& index, const std::vector<LabelEntry>& entries);
void push_batch(LabelIndex& index, LabelBatch batch);
void mark_batch_undone(LabelIndex& index, const std::string& batch);

// The source of an undo's lines: this prefix, then the undone batch's id.
inline constexpr std::string_view undo_source_prefix = "undo:";

}  // namespace gf::labels
