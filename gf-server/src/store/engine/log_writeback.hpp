#pragma once
// Has the OS write the log's pages out as they come (some 2 MiB at a time),
// so that the syncs of its copy back, one of them while the writer is held,
// find a megabyte or two left to write instead of the tens of megabytes
// written since the last sync.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace gf::store::engine {

class LogWriteback {
public:
    // `log_path` empty: does nothing. Throws std::system_error when its
    // thread cannot start.
    explicit LogWriteback(std::string log_path);
    ~LogWriteback();
    LogWriteback(const LogWriteback&) = delete;
    LogWriteback& operator=(const LogWriteback&) = delete;

    // From the WAL hook: the log holds this many frames after a commit.
    void committed(int frames);

private:
    void run();
    std::string log_path_;
    std::atomic<int> written_back_frames_{0};  // the log's frames when last asked
    std::mutex mutex_;
    std::condition_variable cv_;
    bool due_ = false;       // guarded by mutex_
    bool stopping_ = false;  // guarded by mutex_
    std::thread thread_;
};

}  // namespace gf::store::engine
