#pragma once
// The catalog's files as the writer opened them: the database file, its
// write-ahead log and its shared-memory index. Another program that replaces
// catalog.db (a backup restore, a sync tool: copy, then rename over it), or
// truncates or removes the log files, leaves the writer on the old files
// while connections opened later by path would use the new ones against the
// same log: the whole catalog was destroyed that way, silently. So the
// catalog notices it before it opens any connection and before every commit
// batch, and then stops writing for good and says why.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

struct sqlite3;

namespace gf::store::engine {

class FileIdentity {
public:
    // `name`: the catalog file; empty checks nothing.
    explicit FileIdentity(std::string name) : name_(std::move(name)) {}
    ~FileIdentity();
    FileIdentity(const FileIdentity&) = delete;
    FileIdentity& operator=(const FileIdentity&) = delete;

    // Takes the files the writer has open as the catalog's own; false (with
    // the reason in `damage()`) when its file is no longer the one at the
    // path. Call with the writer alone, once it has read the catalog.
    bool adopt(sqlite3* writer);

    // Before a commit batch, with the writer held: the reason writing must
    // stop, or nothing. Once it gave a reason it gives it for good; the first
    // time it logs an ERROR naming the file.
    std::optional<std::string> check(sqlite3* writer);

    // From any thread: the file at the path is still the writer's (and
    // nothing was found damaged), so a connection may be opened on it.
    bool path_is_ours() const;

    // The reason writing stopped, or nothing.
    std::optional<std::string> damage() const;
    // The log files were damaged (not only the database file replaced):
    // nothing may copy the log back any more.
    bool log_damaged() const { return log_damaged_.load(); }

    struct Id {
        dev_t dev = 0;
        ino_t ino = 0;
    };

private:
    static std::optional<Id> id_of(const std::string& path, std::uint64_t* size = nullptr);
    void stop(std::string why, bool log_files);
    // How the writer's log (`size` bytes now) was cut, or nothing.
    std::optional<std::string> log_cut(dev_t dev, ino_t ino, off_t size);

    std::string name_;
    Id db_{};
    Id shm_{};
    std::uint64_t shm_size_ = 0;
    std::uint64_t shm_faults_ = 0;  // seen by the process when adopted
    // The writer's log and index, opened once more to compare the log's
    // length and holes with the frames the index counts: the writer writes
    // on, so a log cut to nothing is as long again after the next commit,
    // but with a hole where the cut frames were.
    int log_fd_ = -1;
    int shm_fd_ = -1;
    std::chrono::steady_clock::time_point last_gap_search_{};  // the largest seen: the index never shrinks while open
    std::atomic<bool> adopted_{false};
    std::atomic<bool> stopped_{false};
    std::atomic<bool> log_damaged_{false};
    mutable std::mutex mutex_;
    std::string why_;  // guarded by mutex_
};

// Keeps a truncated shared-memory index from ending the process: a touch of
// a page of a "-shm" mapping past the end of its file (SIGBUS) gets a page of
// zeros there instead, and is counted for the checks.
// Other bus errors go to the handler that was there before.
void guard_shm_faults();
std::uint64_t shm_faults_seen();

}  // namespace gf::store::engine
