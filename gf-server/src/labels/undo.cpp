#include "labels/batch_id.hpp"
#include "labels/guarded.hpp"
#include "labels/label_actions.hpp"
#include "labels/label_file.hpp"
#include "labels/label_store.hpp"
#include "labels/wall_clock.hpp"

#include <unordered_map>

namespace gf::labels {
namespace {

using Label = std::optional<std::string>;

struct BatchEffect {
    // For each file the batch named: its label just before the batch's first
    // line for it, and the label of the batch's last line for it.
    std::unordered_map<std::string, Label> before, after;
    bool found = false;

    void take(const std::string& file, const Label& prior, const Label& label) {
        if (!before.contains(file)) before.emplace(file, prior);
        after.insert_or_assign(file, label);
        found = true;
    }
};

// The batch's own lines, read where the index says they lie; nothing when
// one of them is not there any more (the file changed under the index).
std::optional<BatchEffect> effect_from_index(const LabelStore& store, const LabelIndex& index,
                                             const std::string& batch) {
    BatchEffect effect;
    auto lines = index.lines.lines_of(batch);
    if (lines.empty()) return effect;
    std::vector<std::uint64_t> offsets;
    offsets.reserve(lines.size());
    for (const auto& l : lines) offsets.push_back(l.offset);
    auto entries = read_label_lines_at(store.path(), offsets);
    if (!entries) return std::nullopt;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const LabelEntry& e = (*entries)[i];
        if (e.batch != batch) return std::nullopt;
        effect.take(e.file, lines[i].prior, e.label);
    }
    return effect;
}

// The whole file replayed, for when the index cannot say.
BatchEffect effect_from_replay(const LabelStore& store, const std::string& batch) {
    BatchEffect effect;
    std::unordered_map<std::string, Label> state;
    read_label_entries(store.path(), [&](LabelEntry&& e) {
        if (e.batch && *e.batch == batch) {
            auto it = state.find(e.file);
            effect.take(e.file, it == state.end() ? Label{} : it->second, e.label);
        }
        state.insert_or_assign(std::move(e.file), std::move(e.label));
    });
    return effect;
}

}  // namespace

LabelResult<std::optional<RevertOutcome>> revert_batch(LabelStore& store, const std::string& batch) {
    if (auto r = refresh_label_index(store); !r) return std::unexpected(r.error());
    return guarded([&]() -> LabelResult<std::optional<RevertOutcome>> {
        // The index knows where the batch's lines lie, so the work under the
        // lock is the batch's, not the file's.
        auto w = store.index().write();
        if (!w) return std::unexpected(w.error());
        LabelIndex& index = **w;
        auto known = effect_from_index(store, index, batch);
        BatchEffect effect = known ? std::move(*known) : effect_from_replay(store, batch);
        if (!effect.found) return std::optional<RevertOutcome>{};

        std::uint64_t ts = unix_seconds();
        auto id = new_batch_id();
        if (!id) return std::unexpected(LabelError{LabelErrorKind::random, id.error()});
        std::string source = std::string(undo_source_prefix) + batch;
        const LabelMap& current_map = *index.labels;
        std::vector<LabelEntry> lines;
        for (const auto& [file, prior] : effect.before) {
            const std::string* now = current_map.find(file);
            Label current = now ? Label{*now} : Label{};
            // A file labelled again since the batch keeps its newer label.
            if (current != effect.after.at(file) || current == prior) continue;
            lines.push_back(LabelEntry{file, prior, ts, *id, source});
        }
        if (lines.empty()) {
            mark_batch_undone(index, batch);
            return std::optional<RevertOutcome>(RevertOutcome{std::move(*id), 0});
        }
        auto len = write_label_lines(store.path(), lines);
        if (!len) return std::unexpected(LabelError{LabelErrorKind::io, len.error()});
        record_written_batch(store, index, lines, *len, LabelBatch{*id, source, std::nullopt, ts, lines.size(), false});
        mark_batch_undone(index, batch);
        return std::optional<RevertOutcome>(RevertOutcome{std::move(*id), lines.size()});
    });
}

}  // namespace gf::labels
