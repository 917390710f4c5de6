#include "handlers/label/reply_file.hpp"

#include "gf/base/split_work.hpp"
#include "gf/base/write_all.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>

namespace gf::handlers {

namespace fs = std::filesystem;

namespace {

int open_reply_file(const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::error_code ec;
    auto tmp = fs::temp_directory_path(ec);
    return ec ? -1 : ::open(tmp.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

}  // namespace

ReplyFile::ReplyFile(const fs::path& folder)
    : fd_(open_reply_file(folder)),
      error_(fd_.get() < 0 ? errno : 0),
      buffer_(std::make_unique_for_overwrite<char[]>(room)),
      begin_(buffer_.get()),
      at_(begin_),
      end_(begin_ + room) {
    // Nothing can be added once the file could not be made.
    if (error_) end_ = at_;
}

void ReplyFile::flush() {
    if (!error_) error_ = base::write_all(fd_.get(), std::string_view(begin_, static_cast<std::size_t>(at_ - begin_)));
    length_ += static_cast<std::uint64_t>(at_ - begin_);
    at_ = begin_;
    if (error_) end_ = at_;
}

void ReplyFile::put_long(std::string_view text) {
    if (error_) return;
    flush();
    while (!error_ && !text.empty()) {
        const std::size_t n = std::min(text.size(), room);
        std::memcpy(at_, text.data(), n);
        at_ += n;
        text.remove_prefix(n);
        if (at_ - begin_ >= static_cast<std::ptrdiff_t>(stretch)) flush();
    }
}

void ReplyFile::write_through(std::string_view text) {
    flush();
    if (!error_) error_ = base::write_all(fd_.get(), text);
    length_ += text.size();
    if (error_) end_ = at_;
}

void ReplyFile::put_rows(std::size_t rows, std::size_t block_rows, const FormatRows& format) {
    block_rows = std::max<std::size_t>(1, block_rows);
    const std::size_t blocks = (rows + block_rows - 1) / block_rows;
    // Each thread formats the next block into its own text and, in the
    // block's turn, writes it itself, while its text is still in its cache.
    // The block whose turn it is always has a thread that will write it:
    // blocks are taken in order and each is written before its thread takes
    // another.
    std::mutex mutex;
    std::condition_variable turn;
    std::size_t next = 0, written = 0;
    bool stop = false;
    std::exception_ptr failed;
    auto work = [&] {
        std::string text;
        for (;;) {
            std::size_t b;
            {
                std::lock_guard lock(mutex);
                if (stop || next >= blocks) return;
                b = next++;
            }
            try {
                text.clear();
                format(b * block_rows, std::min(rows, (b + 1) * block_rows), text);
            } catch (...) {
                std::lock_guard lock(mutex);
                if (!failed) failed = std::current_exception();
                stop = true;
                turn.notify_all();
                return;
            }
            std::unique_lock lock(mutex);
            turn.wait(lock, [&] { return stop || written == b; });
            if (stop) return;
            lock.unlock();
            write_through(text);
            lock.lock();
            ++written;
            // A failed write leaves nothing worth formatting.
            if (error_) stop = true;
            turn.notify_all();
        }
    };
    {
        std::vector<std::jthread> threads;
        const std::size_t helpers = base::ranges_for(blocks, 4) - 1;
        try {
            for (std::size_t t = 0; t < helpers; ++t) threads.emplace_back(work);
        } catch (const std::system_error&) {
            // Fewer threads still get through every block.
        }
        work();
    }
    if (failed) std::rethrow_exception(failed);
}

std::expected<http::Response, std::string> ReplyFile::finish() {
    flush();
    if (error_) return std::unexpected(std::error_code(error_, std::generic_category()).message());
    http::Response r;
    r.status = 200;
    r.headers.add("Content-Type", http::application_json);
    r.body = http::FileBody{std::make_shared<http::OpenFile>(fd_.release()), 0, length_};
    return r;
}

}  // namespace gf::handlers
