/*
 * Keeps the in-memory index in step with the label lines, by a full rebuild or by applying only
 * new lines. A rebuild feeds entries to LabelIndexBuilder::add in file order and ends with finish;
 * the apply functions work on a live index. Both routes look up the label a batch line replaces
 * before that line's own label takes effect. Labels sit in an immutable map that is swapped for a
 * new one, while batch_pos must follow every shift in batches.
 */
#include "labels/label_index.hpp"

#include <unordered_set>

namespace gf::labels {
namespace {

// Needed after entries leave the front of batches, since that shifts the rest: when one is
// dropped, the batch at position 1 moves to 0.
void rebuild_positions(LabelIndex& index) {
    index.batch_pos.clear();
    index.batch_pos.reserve(index.batches.size());
    for (std::size_t i = 0; i < index.batches.size(); ++i) index.batch_pos[index.batches[i].batch] = i;
}

}  // namespace

boost::json::object serialize_label_batch(const LabelBatch& b) {
    boost::json::object o;
    o["batch"] = b.batch;
    o["ts"] = b.ts;
    o["source"] = b.source;
    if (b.label) o["label"] = *b.label;
    else o["label"] = nullptr;
    o["count"] = b.count;
    o["undone"] = b.undone;
    return o;
}

void LabelIndexBuilder::add(const LabelEntry& e, std::uint64_t offset) {
    mentioned_.insert(e.file);
    if (e.batch) {
        auto prior = labels_.find(e.file);
        // Must run before labels_ changes below, or the line would be recorded as replacing its
        // own label.
        lines_.add(*e.batch, offset, prior == labels_.end() ? nullptr : &prior->second);
    }
    if (e.label) labels_.insert_or_assign(e.file, *e.label);
    else labels_.erase(e.file);
    if (!e.batch) return;
    // Batch ids a, b, a give a position 0 and b position 1; the third line finds 0 and only raises
    // that count to 2. Source, label and ts stay those of the first line.
    auto [it, fresh] = pos_.try_emplace(*e.batch, batches_.size());
    if (!fresh) {
        ++batches_[it->second].count;
        return;
    }
    batches_.push_back(LabelBatch{*e.batch, e.source.value_or("unknown"), e.label, e.ts, 1, false});
}

void LabelIndexBuilder::finish(LabelIndex& index) {
    std::unordered_set<std::string_view> undone;
    for (const auto& b : batches_)
        if (std::string_view(b.source).starts_with(undo_source_prefix))
            undone.insert(std::string_view(b.source).substr(undo_source_prefix.size()));
    // Marks are set before the trim, so an undo batch that is about to be dropped still marks the
    // batch it names.
    for (auto& b : batches_) b.undone = undone.contains(b.batch);
    index.undone_ids.clear();
    for (auto id : undone) index.undone_ids.emplace(id);
    // The views point into the source strings of batches_, so they are copied to undone_ids and
    // let go before the trim destroys or moves those strings.
    undone.clear();
    if (batches_.size() > max_batches)
        batches_.erase(batches_.begin(), batches_.begin() + static_cast<std::ptrdiff_t>(batches_.size() - max_batches));
    index.batches = std::move(batches_);
    rebuild_positions(index);
    index.mentioned = std::move(mentioned_);
    index.labels = std::make_shared<const LabelMap>(std::move(labels_));
    index.lines = std::move(lines_);
    *this = LabelIndexBuilder{};
}

// Without the offsets of the lines an undo of these batches finds no line
// where it looks and replays the file instead.
void rebuild_label_index(LabelIndex& index, const std::vector<LabelEntry>& entries) {
    LabelIndexBuilder builder;
    for (const auto& e : entries) builder.add(e);
    builder.finish(index);
}

void apply_label_entries(LabelIndex& index, const std::vector<LabelEntry>& entries) {
    for (const auto& e : entries) index.mentioned.insert(e.file);
    // Snapshots already handed out keep the old map; only the index's pointer moves on.
    index.labels = std::make_shared<const LabelMap>(index.labels->with(entries));
}

void apply_read_entries(LabelIndex& index, const std::vector<std::pair<LabelEntry, std::uint64_t>>& entries) {
    // The labels as of each line, for the label a batch line replaced.
    std::unordered_map<std::string_view, const std::optional<std::string>*> seen;
    std::vector<LabelEntry> plain;
    plain.reserve(entries.size());
    for (const auto& [e, offset] : entries) {
        index.mentioned.insert(e.file);
        if (e.batch) {
            const std::string* prior = nullptr;
            // index.labels stays as it was until the loop ends, so a file named earlier in this
            // call takes its prior label from that entry. If the map says x and two lines set y
            // then z, the second replaces y. An earlier clear gives null.
            if (auto it = seen.find(e.file); it != seen.end()) prior = *it->second ? &**it->second : nullptr;
            else prior = index.labels->find(e.file);
            // A true result adds a summary. Otherwise the line counts towards the summary
            // batch_pos finds, and towards none if that was trimmed.
            if (index.lines.add(*e.batch, offset, prior)) {
                std::string_view source = e.source ? std::string_view(*e.source) : std::string_view();
                if (e.source && source.starts_with(undo_source_prefix)) {
                    std::string undone(source.substr(undo_source_prefix.size()));
                    // Marks a summary already held; the id is also kept for a batch whose summary
                    // is pushed later.
                    mark_batch_undone(index, undone);
                    index.undone_ids.insert(std::move(undone));
                }
                push_batch(index, LabelBatch{*e.batch, e.source.value_or("unknown"), e.label, e.ts, 1,
                                             index.undone_ids.contains(*e.batch)});
            } else if (auto it = index.batch_pos.find(*e.batch); it != index.batch_pos.end()) {
                ++index.batches[it->second].count;
            }
        }
        seen.insert_or_assign(e.file, &e.label);
        plain.push_back(e);
    }
    // One new map for the whole call, so a page or leaf hit by several lines is copied once.
    if (!plain.empty()) index.labels = std::make_shared<const LabelMap>(index.labels->with(plain));
}

// Needs an offset for each entry, at the same position. The result of lines.add is not used,
// because the caller pushes the one summary itself.
void apply_written_entries(LabelIndex& index, const std::vector<LabelEntry>& entries,
                           const std::vector<std::uint64_t>& offsets) {
    std::unordered_map<std::string_view, const std::optional<std::string>*> seen;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const LabelEntry& e = entries[i];
        if (e.batch) {
            const std::string* prior = nullptr;
            if (auto it = seen.find(e.file); it != seen.end()) prior = *it->second ? &**it->second : nullptr;
            else prior = index.labels->find(e.file);
            index.lines.add(*e.batch, offsets[i], prior);
        }
        seen.insert_or_assign(e.file, &e.label);
    }
    apply_label_entries(index, entries);
}

void push_batch(LabelIndex& index, LabelBatch batch) {
    // The size before the push is the position the new batch will have.
    index.batch_pos[batch.batch] = index.batches.size();
    index.batches.push_back(std::move(batch));
    if (index.batches.size() > max_batches) {
        index.batches.erase(index.batches.begin(),
                            index.batches.begin() + static_cast<std::ptrdiff_t>(index.batches.size() - max_batches));
        rebuild_positions(index);
    }
}

// An id without a held summary is ignored.
void mark_batch_undone(LabelIndex& index, const std::string& batch) {
    auto it = index.batch_pos.find(batch);
    if (it != index.batch_pos.end() && it->second < index.batches.size()) index.batches[it->second].undone = true;
}

}  // namespace gf::labels
