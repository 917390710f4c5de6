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

// What tells one state of the file from another: its size first, then the
// times of its last change and which file the name leads to, so that an
// edit that keeps the size, or a copy put in its place, is seen too. The
// inode's change time is kept beside the modification time because no
// program can set it back.
struct FileStamp {
    bool exists = false;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;

    bool same_file(const FileStamp& o) const { return exists == o.exists && dev == o.dev && ino == o.ino; }
    bool operator==(const FileStamp&) const = default;
};

// The file's stamp; a missing or unreadable file has exists false, size 0.
FileStamp stamp_label_file(const std::filesystem::path& path);

// How far a read got, for reading on from there later.
struct ReadEnd {
    std::uint64_t end = 0;        // offset after the last byte read
    FileStamp stamp;              // of the open file once the read was done
    bool open_tail = false;       // the last line read had no line feed
    std::string tail;             // the last bytes before `end`, at most read_tail_bytes
};
inline constexpr std::size_t read_tail_bytes = 64;

// Reads the lines that begin at `start` (0, or just after a line feed),
// handing each entry over with the offset where its line begins; the
// byte-order mark is dropped only at offset 0. Nothing after a read error
// (logged).
std::optional<ReadEnd> read_label_entries_from(const std::filesystem::path& path, std::uint64_t start,
                                               const std::function<void(LabelEntry&&, std::uint64_t)>& fn);

// Whether the file still holds `tail` just before `end`: the bytes read
// before are still there, so what follows can be read on its own.
bool label_file_holds(const std::filesystem::path& path, std::uint64_t end, std::string_view tail);

// The entries of the lines that begin at the given offsets, in that order;
// nothing when a line cannot be read or is no longer a well-formed entry.
std::optional<std::vector<LabelEntry>> read_label_lines_at(const std::filesystem::path& path,
                                                           const std::vector<std::uint64_t>& offsets);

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
