#pragma once
// The in-memory view of the label file: current labels, files ever named,
// and the newest batch summaries.
#include "labels/batch_lines.hpp"
#include "labels/label_entry.hpp"
#include "labels/label_file.hpp"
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
    FileSet mentioned;
    std::uint64_t file_len = 0;

    // Where every batch's lines lie, for undoing one without a replay.
    BatchLines lines;
    // Every id named by an undo batch's source, dropped summaries included,
    // so that lines read on later get the same undone marks as a rebuild.
    std::unordered_set<std::string> undone_ids;
    // The file as of file_len, to tell an append (read on from file_len)
    // from any other change (rebuilt from the whole file).
    FileStamp stamp;
    bool open_tail = false;  // the last line up to file_len has no line feed
    std::string tail;        // the bytes just before file_len
};

// Gathers the entries of the whole file, in file order, for a rebuild.
class LabelIndexBuilder {
public:
    // `offset` is where the entry's line begins in the file.
    void add(const LabelEntry& entry, std::uint64_t offset = 0);
    // Replaces everything but file_len.
    void finish(LabelIndex& index);

private:
    PlainLabels labels_;
    FileSet mentioned_;
    std::vector<LabelBatch> batches_;
    std::unordered_map<std::string, std::size_t> pos_;
    BatchLines lines_;
};

// Lines found after file_len, with where each begins: applied as a rebuild
// over the whole file would, summaries and undone marks included.
void apply_read_entries(LabelIndex& index, const std::vector<std::pair<LabelEntry, std::uint64_t>>& entries);

// This process's own batch, written at `offsets`; the caller records its
// summary.
void apply_written_entries(LabelIndex& index, const std::vector<LabelEntry>& entries,
                           const std::vector<std::uint64_t>& offsets);

// Everything but file_len is rebuilt from the entries of the whole file.
void rebuild_label_index(LabelIndex& index, const std::vector<LabelEntry>& entries);
void apply_label_entries(LabelIndex& index, const std::vector<LabelEntry>& entries);
void push_batch(LabelIndex& index, LabelBatch batch);
void mark_batch_undone(LabelIndex& index, const std::string& batch);

// The source of an undo's lines: this prefix, then the undone batch's id.
inline constexpr std::string_view undo_source_prefix = "undo:";

}  // namespace gf::labels
