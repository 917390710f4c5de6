#pragma once
// Replacing a file whole, so that a reader (or a crash) sees either the old
// or the new content, never a part: a temporary sibling is written, flushed,
// renamed over the name, and the folder flushed, each as the caller asks.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace gf::base {

enum class AtomicStep { prepare, open, write, file_sync, close, rename, folder_sync };

std::string_view step_name(AtomicStep step);

// Until its folder is flushed a rename may not survive a power cut.
enum class FolderSync {
    none,
    required,  // a failed folder sync fails the write
};

// How the temporary sibling is named, which is how the start-up sweep knows
// a leftover: hidden ".{name}.{pid}.{n}.tmp", or "{stem}.{32 hex}.part".
enum class TempName { hidden, part };

struct AtomicWriteOptions {
    // Applied exactly, whatever the umask (secret files keep 0600); unset,
    // the file is created 0644 less the umask.
    std::optional<mode_t> exact_mode;
    bool file_sync = true;
    FolderSync folder_sync = FolderSync::required;
    // A link at the name is followed to its end and the file it leads to
    // replaced, instead of the link becoming a plain file.
    bool follow_links = false;
    bool create_folders = false;
    TempName temp_name = TempName::hidden;
    // Where the name is free, the file is written unnamed (O_TMPFILE) and
    // linked in under it once synced: the folder changes once rather than
    // twice (create, rename), its lock is not held while the file system
    // finds the file an inode, and a crash leaves nothing behind. A taken
    // name, or a file system without unnamed files, goes the sibling's way.
    bool unnamed_while_written = false;
    // For fault tests: asked before the write, the file sync and the rename;
    // an errno fails that step as the system call would, 0 goes on.
    std::function<int(AtomicStep)> fault;
    // Told when the write, the file sync (with the close) and the folder sync
    // have succeeded, for stage timings.
    std::function<void(AtomicStep)> done;
};

struct AtomicWriteError {
    AtomicStep step;
    int code;  // errno
    std::filesystem::path temp;  // the sibling, already removed; empty before it existed
};

// On failure nothing is left beside the file, which keeps its old content
// (except after the rename, when only the folder sync failed).
std::expected<void, AtomicWriteError> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                        const AtomicWriteOptions& options = {});

// The folder's sync shared with concurrent writers into it: one that starts
// after a rename covers it, so many writers wait for one sync between them.
// 0 or the errno.
int sync_folder_of(const std::filesystem::path& path);

}  // namespace gf::base
