#include "handlers/label/reply_file.hpp"

#include "gf/base/write_all.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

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
