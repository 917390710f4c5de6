/*
 * Turns a manifest into row texts that have a gap where the label goes, and fills the gaps anew
 * for each reply. A lookup stamps the file, asks a small process-wide list guarded by a mutex, and
 * on a miss reads, parses, sorts and renders the text before keeping it. Labels are never part of
 * what is kept, so a changed label shows in the next reply without rendering again. Rendered rows
 * are shared as const, so several replies can read them at once without a lock.
 */
#include "handlers/label/scored_cache.hpp"

#include "core/json_text.hpp"
#include "handlers/label/scored.hpp"
#include "handlers/label/scored_item.hpp"
#include "handlers/label/reply_file.hpp"
#include "handlers/label/scored_reply.hpp"

#include <sys/stat.h>

#include <list>
#include <mutex>
#include <string_view>

namespace gf::handlers {
namespace {

// Every field must match for a kept copy to count. The inode tells a file renamed into place from
// the old one, and ctime moves even when a writer sets mtime back.
struct Stamp {
    std::uint64_t size = 0, dev = 0, ino = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const Stamp&) const = default;
};

// Only a regular file, as the read itself requires; anything else is read
// (and refused) again each time.
std::optional<Stamp> stamp_of(const std::filesystem::path& path) {
    struct stat st {};
    // lstat does not follow a symbolic link, so a link gets no stamp even when it points to a
    // regular file.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return Stamp{static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_dev),
                 static_cast<std::uint64_t>(st.st_ino),
                 static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                 static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// Must match byte for byte what append_scored_item_json writes for a row without a label: render()
// searches for it, and erase() throws if it is not found.
constexpr std::string_view no_label = "\"label\":null";

// Rows are stored back to back without commas, as offsets because the text may move while it
// grows. A first row {"a":1,"label":null,"z":2} loses 12 of its 26 characters and is kept as begin
// 0, label_at 7, end 14; the next row begins at 14.
std::shared_ptr<const RenderedRows> render(std::string_view text) {
    MetadataRows parsed = parse_metadata_rows(text);
    sort_by_score(parsed.items);
    auto out = std::make_shared<RenderedRows>();
    out->malformed = parsed.malformed;
    out->score_stats = core::to_sorted_json(score_stats_json(summarize_scores(parsed.items)));
    out->rows.reserve(parsed.items.size());
    for (auto& item : parsed.items) {
        const std::size_t begin = out->text.size();
        append_scored_item_json(out->text, item);
        // Texts inside the row escape their quotes, so the label member is
        // the only place this can stand.
        const std::size_t at = out->text.find(no_label, begin);
        out->text.erase(at, no_label.size());
        // The end is taken after the erase, and the file name is moved out only now that the row's
        // JSON has been written from it.
        out->rows.push_back({begin, at, out->text.size(), std::move(item.file)});
    }
    out->text.shrink_to_fit();
    return out;
}

// A few datasets at a time: the page lists one, and may switch between two.
class Kept {
public:
    // A hit moves its entry to the front, so the list runs from most to least recently used; a
    // stale entry is dropped at once. The caller's shared pointer keeps the rows alive even if the
    // entry is evicted meanwhile.
    std::shared_ptr<const RenderedRows> find(const std::string& path, const Stamp& stamp) {
        std::lock_guard l(m_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->path == path) {
                if (!(it->stamp == stamp)) {
                    entries_.erase(it);
                    return nullptr;
                }
                entries_.splice(entries_.begin(), entries_, it);
                return entries_.front().rows;
            }
        return nullptr;
    }
    void keep(std::string path, Stamp stamp, std::shared_ptr<const RenderedRows> rows) {
        std::lock_guard l(m_);
        // Two threads can miss on the same path and both render it; removing the earlier entry
        // keeps one per path. A fifth path then pushes out the one unused the longest.
        std::erase_if(entries_, [&](const Entry& e) { return e.path == path; });
        entries_.push_front({std::move(path), stamp, std::move(rows)});
        while (entries_.size() > max_kept) entries_.pop_back();
    }

private:
    static constexpr std::size_t max_kept = 4;
    struct Entry {
        std::string path;
        Stamp stamp;
        std::shared_ptr<const RenderedRows> rows;
    };
    std::mutex m_;
    std::list<Entry> entries_;
};

Kept& kept() {
    static Kept k;
    return k;
}

}  // namespace

std::expected<std::shared_ptr<const RenderedRows>, FileReadError> metadata_rows(const std::filesystem::path& metadata) {
    // Taken before the read: a change while reading leaves a stamp older
    // than the text, so the next listing reads it again.
    auto stamp = stamp_of(metadata);
    if (stamp)
        if (auto rows = kept().find(metadata.string(), *stamp)) return rows;
    // Reading and rendering run outside the list's lock, so a large manifest does not hold up
    // listings of others. A failed read is returned and not kept.
    auto text = read_utf8_file(metadata, max_metadata_bytes);
    if (!text) return std::unexpected(text.error());
    auto rows = render(*text);
    if (stamp) kept().keep(metadata.string(), *stamp, rows);
    return rows;
}

std::expected<http::Response, std::string> rendered_scored_reply(const std::filesystem::path& folder,
                                                                 const std::string& dataset, const RenderedRows& rows,
                                                                 const labels::LabelMap& labels) {
    // Pointers into `labels`, one per row in row order, so each label is looked up once for both
    // the counts and the text. The map must stay unchanged until the rows are written.
    std::vector<const std::string*> found;
    found.reserve(rows.rows.size());
    LabelCounts counts;
    counts.total = rows.rows.size();
    for (const auto& row : rows.rows) {
        const std::string* l = labels.find(row.file);
        found.push_back(l);
        // Any other label text counts as untagged, though the row still shows it. Three rows
        // labelled "petrified", "odd" and nothing give total 3, petrified 1, untagged 2.
        if (l && *l == "petrified") ++counts.petrified;
        else if (l && *l == "partial") ++counts.partial;
        else if (l && *l == "normal") ++counts.normal;
        else ++counts.untagged;
    }
    // The counts stand ahead of the items in the reply, which is why the join above is finished
    // before anything is written. Results of the puts need no check here: finish() reports a
    // failed write.
    ReplyFile out(folder);
    std::string head = "{\"counts\":" + core::to_sorted_json(label_counts_json(counts)) + ",\"dataset\":";
    core::append_json_string(head, dataset);
    head += ",\"items\":[";
    out.put(head);
    const std::string_view text = rows.text;
    std::string label;
    for (std::size_t i = 0; i < rows.rows.size(); ++i) {
        const auto& row = rows.rows[i];
        if (i) out.put(",");
        // The row's two halves go out around the label member, and the commas next to the gap are
        // already in them.
        out.put(text.substr(row.begin, row.label_at - row.begin));
        out.put("\"label\":");
        if (found[i]) {
            label.clear();
            core::append_json_string(label, *found[i]);
            out.put(label);
        } else {
            out.put("null");
        }
        out.put(text.substr(row.label_at, row.end - row.label_at));
    }
    out.put("],\"malformed_rows\":" + std::to_string(rows.malformed) + ",\"score_stats\":" + rows.score_stats + "}");
    return out.finish();
}

}  // namespace gf::handlers
