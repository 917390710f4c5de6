#pragma once
// Reading and appending the label file (JSON Lines, append-only).
#include "labels/label_entry.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace gf::labels {

struct LoadedLabels {
    std::vector<LabelEntry> entries;  // well-formed lines, in file order
    std::uint64_t bytes = 0;          // raw bytes read, a byte-order mark included
};

// Never fails: a read error is logged and reads as an empty file, malformed
// lines are skipped and counted in one warning.
LoadedLabels load_label_entries(const std::filesystem::path& path);

// The same, handing each entry over as it is read instead of holding the
// whole text and every entry at once; gives the number of bytes read, or
// nothing after a read error (logged), when the entries given must be dropped.
std::optional<std::uint64_t> read_label_entries(const std::filesystem::path& path,
                                                const std::function<void(LabelEntry&&)>& fn);

// Appends the lines in one write, after a line feed when an outside editor
// left the last line open, and flushes them to the disk before returning the
// file's new length. On any failure whatever part of the lines reached the
// file is blanked where it landed (other programs may have appended after
// it, so nothing is cut off): no line of a failed call counts. `entries`
// must not be empty.
std::expected<std::uint64_t, std::string> write_label_lines(const std::filesystem::path& path,
                                                            const std::vector<LabelEntry>& entries);

// The journal beside the labels file that lets the next start undo an
// append whose process was killed in the middle of its write.
std::filesystem::path append_journal_path(const std::filesystem::path& path);

struct RolledBack {
    std::uint64_t from = 0;  // where the interrupted append's bytes begin
    std::uint64_t to = 0;    // and end: those blanked
};
// Blanks the part of an interrupted append that reached the file, and only
// that: what another program appended after it stays. Called at start-up,
// before the file is read. Nothing when there was none.
std::optional<RolledBack> roll_back_interrupted_append(const std::filesystem::path& path);

}  // namespace gf::labels
