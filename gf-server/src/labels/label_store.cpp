#include "labels/label_store.hpp"

#include "gf/log/log.hpp"
#include "labels/guarded.hpp"
#include "labels/label_file.hpp"
#include "labels/line_codec.hpp"

#include <malloc.h>

#include <system_error>

namespace gf::labels {
namespace {

// The file as the index last saw it: the size first, then its change time
// and identity (an edit that keeps the size, a copy moved over it).
bool index_is_current(const LabelIndex& index, const FileStamp& now) {
    if (index.file_len != now.size) return false;
    return index.stamp.exists == now.exists && index.stamp.same_file(now) && index.stamp.mtime_ns == now.mtime_ns &&
           index.stamp.ctime_ns == now.ctime_ns;
}

void keep_read_end(LabelIndex& index, ReadEnd end) {
    index.file_len = end.end;
    index.stamp = end.stamp;
    index.open_tail = end.open_tail;
    index.tail = std::move(end.tail);
}

// Rebuilds the whole index from the file and gives the number of entries; a
// file that cannot be read counts as empty.
std::size_t build_index(const std::filesystem::path& path, LabelIndex& index) {
    LabelIndexBuilder builder;
    std::size_t n = 0;
    auto end = read_label_entries_from(path, 0, [&](LabelEntry&& e, std::uint64_t at) {
        builder.add(e, at);
        ++n;
    });
    if (!end) {
        builder = LabelIndexBuilder{};
        n = 0;
        end = ReadEnd{};
        // Not read, yet the same unreadable file is not retried while it keeps
        // this stamp; one that has a size is (it differs from the 0 kept).
        end->stamp = stamp_label_file(path);
    }
    builder.finish(index);
    keep_read_end(index, std::move(*end));
    return n;
}

// Whether the file only grew past what the index holds: the same file, the
// bytes before file_len still there, and the last line read then closed.
bool only_appended(const std::filesystem::path& path, const LabelIndex& index, const FileStamp& now) {
    if (index.file_len == 0 || index.file_len == IndexLock::stale_file_len) return false;
    if (!now.exists || now.size <= index.file_len || !now.same_file(index.stamp) || index.open_tail) return false;
    if (index.tail.size() != std::min<std::uint64_t>(index.file_len, read_tail_bytes)) return false;
    return label_file_holds(path, index.file_len, index.tail);
}

// Reads the lines past file_len into the index; false when they could not
// be read, and the index is untouched.
bool read_on(const std::filesystem::path& path, LabelIndex& index) {
    std::vector<std::pair<LabelEntry, std::uint64_t>> entries;
    auto end = read_label_entries_from(path, index.file_len,
                                       [&](LabelEntry&& e, std::uint64_t at) { entries.emplace_back(std::move(e), at); });
    if (!end || end->end < index.file_len) return false;
    apply_read_entries(index, entries);
    keep_read_end(index, std::move(*end));
    return true;
}

// Brings the index up to date under the write lock.
void catch_up(const std::filesystem::path& path, LabelIndex& index, const FileStamp& now) {
    const std::uint64_t from = index.file_len;
    if (only_appended(path, index, now) && read_on(path, index)) {
        log::info("Gleanfold::labels", "labels changed on disk; index rebuilt",
                  {log::display("path", path.string()), {"read_from", from}});
        return;
    }
    build_index(path, index);
    log::info("Gleanfold::labels", "labels changed on disk; index rebuilt", {log::display("path", path.string())});
    // The old index was freed on whichever pool thread ran this; without a
    // trim its pages stay with that thread's arena, one copy per thread.
    ::malloc_trim(0);
}

}  // namespace

LabelResult<std::shared_ptr<LabelStore>> load_label_store(const std::filesystem::path& path) {
    return guarded([&]() -> LabelResult<std::shared_ptr<LabelStore>> {
        auto store = std::make_shared<LabelStore>(path);
        if (auto cut = roll_back_interrupted_append(path))
            log::warn("Gleanfold::labels", "an interrupted label write was rolled back",
                      {log::display("path", path.string()), {"from", cut->from}, {"to", cut->to}});
        LabelIndex fresh;
        std::size_t entries = build_index(path, fresh);
        std::size_t labelled = fresh.labels->size();
        {
            auto w = store->index().write();
            if (!w) return std::unexpected(w.error());
            **w = std::move(fresh);
        }
        log::info("Gleanfold::labels", "label store loaded",
                  {log::display("path", path.string()), {"entries", entries}, {"labels", labelled}});
        return store;
    });
}

LabelResult<void> refresh_label_index(LabelStore& store) {
    return guarded([&]() -> LabelResult<void> {
        FileStamp now = stamp_label_file(store.path());
        {
            auto r = store.index().read();
            if (!r) return std::unexpected(r.error());
            if (index_is_current(**r, now)) return {};
        }
        auto w = store.index().write();
        if (!w) return std::unexpected(w.error());
        // Another caller may have caught up while this one waited.
        now = stamp_label_file(store.path());
        if (index_is_current(**w, now)) return {};
        catch_up(store.path(), **w, now);
        return {};
    });
}

void record_written_batch(LabelStore& store, LabelIndex& index, const std::vector<LabelEntry>& lines,
                          std::uint64_t len, LabelBatch summary) {
    std::string text;
    std::vector<std::uint64_t> offsets;
    offsets.reserve(lines.size());
    for (const auto& e : lines) {
        offsets.push_back(text.size());
        append_label_line(text, e);
    }
    // The writer puts a line feed first when the last line was left open.
    const std::uint64_t lead = index.open_tail && index.file_len > 0 ? 1 : 0;
    const std::uint64_t at = index.file_len + lead;
    if (index.file_len == IndexLock::stale_file_len || len != at + text.size()) {
        // Another program appended in between: its lines come first in the
        // file, so they are read with ours, as a fresh load would.
        catch_up(store.path(), index, stamp_label_file(store.path()));
        return;
    }
    for (auto& o : offsets) o += at;
    apply_written_entries(index, lines, offsets);
    if (summary.source.starts_with(undo_source_prefix))
        index.undone_ids.emplace(summary.source.substr(undo_source_prefix.size()));
    push_batch(index, std::move(summary));
    std::string tail = std::move(index.tail);
    if (lead) tail.push_back('\n');
    tail += text;
    if (tail.size() > read_tail_bytes) tail.erase(0, tail.size() - read_tail_bytes);
    index.tail = std::move(tail);
    index.open_tail = false;
    index.file_len = len;
    index.stamp = stamp_label_file(store.path());
}

LabelResult<LabelSnapshot> labels_snapshot(LabelStore& store) {
    if (auto r = refresh_label_index(store); !r) return std::unexpected(r.error());
    return guarded([&]() -> LabelResult<LabelSnapshot> {
        auto r = store.index().read();
        if (!r) return std::unexpected(r.error());
        return (*r)->labels;
    });
}

LabelResult<std::size_t> mentioned_count(LabelStore& store) {
    if (auto r = refresh_label_index(store); !r) return std::unexpected(r.error());
    return guarded([&]() -> LabelResult<std::size_t> {
        auto r = store.index().read();
        if (!r) return std::unexpected(r.error());
        return (*r)->mentioned.size();
    });
}

}  // namespace gf::labels
