#include "store/engine/log_writeback.hpp"

#include "store/engine/wal_writes.hpp"

#include <utility>

namespace gf::store::engine {
namespace {

// How much of the log (some 2 MiB) the OS is asked to write out at a time.
constexpr int writeback_frames = 512;

}  // namespace

LogWriteback::LogWriteback(std::string log_path) : log_path_(std::move(log_path)) {
    if (!log_path_.empty()) thread_ = std::thread([this] { run(); });
}

LogWriteback::~LogWriteback() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void LogWriteback::committed(int frames) {
    if (!thread_.joinable()) return;
    // Fewer than before: the log started over.
    const int unwritten = frames - written_back_frames_.load(std::memory_order_relaxed);
    if (unwritten < writeback_frames && unwritten >= 0) return;
    written_back_frames_.store(frames, std::memory_order_relaxed);
    if (unwritten <= 0) return;
    {
        std::lock_guard lock(mutex_);
        due_ = true;
    }
    cv_.notify_one();
}

void LogWriteback::run() {
    // Opened once the log is there: it is created with the first connection
    // and removed only after the last one closes, after this thread ends.
    int fd = -1;
    std::unique_lock lock(mutex_);
    while (true) {
        cv_.wait(lock, [&] { return stopping_ || due_; });
        if (stopping_) break;
        due_ = false;
        lock.unlock();
        if (fd < 0) fd = open_log_for_writeback(log_path_);
        if (fd >= 0) start_log_writeback(fd);
        lock.lock();
    }
    close_log_for_writeback(fd);
}

}  // namespace gf::store::engine
