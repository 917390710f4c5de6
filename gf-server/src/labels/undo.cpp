#include "labels/batch_id.hpp"
#include "labels/guarded.hpp"
#include "labels/label_actions.hpp"
#include "labels/label_file.hpp"
#include "labels/label_store.hpp"
#include "labels/wall_clock.hpp"

#include <unordered_map>

namespace gf::labels {

LabelResult<std::optional<RevertOutcome>> revert_batch(LabelStore& store, const std::string& batch) {
    if (auto r = refresh_label_index(store); !r) return std::unexpected(r.error());
    return guarded([&]() -> LabelResult<std::optional<RevertOutcome>> {
        using Label = std::optional<std::string>;
        // The replay runs without the lock so readers are not held up by it.
        std::unordered_map<std::string, Label> state, before, after;
        bool found = false;
        read_label_entries(store.path(), [&](LabelEntry&& e) {
            if (e.batch && *e.batch == batch) {
                if (!before.contains(e.file)) {
                    auto it = state.find(e.file);
                    before.emplace(e.file, it == state.end() ? Label{} : it->second);
                }
                after.insert_or_assign(e.file, e.label);
                found = true;
            }
            state.insert_or_assign(std::move(e.file), std::move(e.label));
        });
        if (!found) return std::optional<RevertOutcome>{};
        state.clear();

        auto w = store.index().write();
        if (!w) return std::unexpected(w.error());
        LabelIndex& index = **w;
        std::uint64_t ts = unix_seconds();
        auto id = new_batch_id();
        if (!id) return std::unexpected(LabelError{LabelErrorKind::random, id.error()});
        std::string source = std::string(undo_source_prefix) + batch;
        const LabelMap& current_map = *index.labels;
        std::vector<LabelEntry> lines;
        for (const auto& [file, prior] : before) {
            const std::string* now = current_map.find(file);
            Label current = now ? Label{*now} : Label{};
            // A file labelled again since the batch keeps its newer label.
            if (current != after.at(file) || current == prior) continue;
            lines.push_back(LabelEntry{file, prior, ts, *id, source});
        }
        if (lines.empty()) {
            mark_batch_undone(index, batch);
            return std::optional<RevertOutcome>(RevertOutcome{std::move(*id), 0});
        }
        auto len = write_label_lines(store.path(), lines);
        if (!len) return std::unexpected(LabelError{LabelErrorKind::io, len.error()});
        index.file_len = *len;
        apply_label_entries(index, lines);
        push_batch(index, LabelBatch{*id, source, std::nullopt, ts, lines.size(), false});
        mark_batch_undone(index, batch);
        return std::optional<RevertOutcome>(RevertOutcome{std::move(*id), lines.size()});
    });
}

}  // namespace gf::labels
