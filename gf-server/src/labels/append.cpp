/*
 * Writes one label, or its removal, for a set of files as a single batch, and lists recent
 * batches. An append checks its whole input, draws the batch id and refreshes the index; then,
 * holding write access to the index, it picks the files whose label would change, writes their
 * lines and records the batch. The listing refreshes the same index and reads from it.
 */
#include "labels/guarded.hpp"
#include "labels/label_actions.hpp"
#include "labels/label_file.hpp"
#include "labels/label_store.hpp"
#include "labels/batch_id.hpp"
#include "labels/wall_clock.hpp"
#include "gf/base/white_space.hpp"

#include <unordered_set>

namespace gf::labels {

LabelResult<AppendOutcome> append_labels(LabelStore& store, const std::vector<std::string>& files,
                                         std::optional<LabelValue> label, std::string_view source) {
    if (source.starts_with(undo_source_prefix))
        return std::unexpected(LabelError{LabelErrorKind::reserved_source,
                                          "source must not begin with \"undo:\""});
    if (source.size() > max_label_source)
        return std::unexpected(LabelError{LabelErrorKind::too_long, "source is too long (" +
                                                                        std::to_string(source.size()) +
                                                                        " bytes; at most " +
                                                                        std::to_string(max_label_source) + ")"});
    // Every name is checked before anything is written: a refused request
    // leaves the file as it was.
    for (const auto& raw : files) {
        // Names are judged as trimmed here and trimmed again when the lines are built, so both
        // passes see the same text. Blank names pass this check and are skipped later.
        std::string_view name = base::trim_white_space(raw);
        if (name.size() > max_label_file_name)
            return std::unexpected(LabelError{LabelErrorKind::too_long,
                                              "file name is too long (" + std::to_string(name.size()) +
                                                  " bytes; at most " + std::to_string(max_label_file_name) + ")"});
        if (!name.empty() && !is_bare_file_name(name))
            return std::unexpected(LabelError{LabelErrorKind::bad_file, raw});
    }
    auto id = new_batch_id();
    if (!id) return std::unexpected(LabelError{LabelErrorKind::random, id.error()});
    std::uint64_t ts = unix_seconds();
    std::optional<std::string> text;
    if (label) text = std::string(label_text(*label));
    if (auto r = refresh_label_index(store); !r) return std::unexpected(r.error());

    return guarded([&]() -> LabelResult<AppendOutcome> {
        // Held from the comparison with the current labels until the batch is recorded, so that
        // the index does not change between the two.
        auto w = store.index().write();
        if (!w) return std::unexpected(w.error());
        LabelIndex& index = **w;
        const LabelMap& current = *index.labels;
        // The views point into the strings of files, which outlive this set.
        std::unordered_set<std::string_view> taken;
        taken.reserve(files.size());
        std::vector<LabelEntry> lines;
        for (const auto& raw : files) {
            std::string_view name = base::trim_white_space(raw);
            if (name.empty() || !taken.insert(name).second) continue;
            const std::string* now = current.find(name);
            // Without a text the request removes labels, so a file that has none is skipped; with
            // one, a file already carrying that label is skipped. Naming "a.png" twice also gives
            // one line at most.
            if (!text ? now == nullptr : (now != nullptr && *now == *text)) continue;
            lines.push_back(LabelEntry{std::string(name), text, ts, *id, std::string(source)});
        }
        // Nothing would change: the caller still gets an id, with a count of 0, and the label file
        // is not written.
        if (lines.empty()) return AppendOutcome{std::move(*id), 0};
        auto len = write_label_lines(store.path(), lines);
        if (!len) return std::unexpected(LabelError{LabelErrorKind::io, len.error()});
        // Recorded only after the write succeeded, so a failed write adds no batch to the index.
        record_written_batch(store, index, lines, *len, LabelBatch{*id, std::string(source), text, ts, lines.size(), false});
        return AppendOutcome{std::move(*id), lines.size()};
    });
}

LabelResult<std::vector<LabelBatch>> recent_batches(LabelStore& store, std::size_t limit) {
    if (auto r = refresh_label_index(store); !r) return std::unexpected(r.error());
    return guarded([&]() -> LabelResult<std::vector<LabelBatch>> {
        auto r = store.index().read();
        if (!r) return std::unexpected(r.error());
        const auto& batches = (*r)->batches;
        std::vector<LabelBatch> out;
        out.reserve(std::min(limit, batches.size()));
        // Walks from the back of the list, last batch first; a limit of 0 gives an empty result.
        for (auto it = batches.rbegin(); it != batches.rend() && out.size() < limit; ++it) out.push_back(*it);
        return out;
    });
}

}  // namespace gf::labels
