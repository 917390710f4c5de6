#pragma once
// A listing reply of tens of megabytes (a million cache names, a dataset of
// long rows): written a stretch at a time into a file of its own that no
// folder links, and sent from there, so that it is never held in memory
// whole, nor given fresh memory on every request.
#include "gf/base/unique_fd.hpp"
#include "http/response.hpp"

#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace gf::handlers {

class ReplyFile {
public:
    // On the disk that holds `folder` (the app folder holds the cache and
    // the datasets); the system's temp folder (which may be memory) only
    // where that one cannot have such files.
    explicit ReplyFile(const std::filesystem::path& folder);

    // Adds text of any length. After a failed write nothing more is added
    // and finish() says why.
    void put(std::string_view text) {
        if (text.size() > static_cast<std::size_t>(end_ - at_)) return put_long(text);
        std::memcpy(at_, text.data(), text.size());
        at_ += text.size();
        if (at_ - begin_ >= static_cast<std::ptrdiff_t>(stretch)) flush();
    }

    // Rows [0, rows) in their order, formatted a block of `block_rows` at a
    // time on a few threads: `format(begin, end, text)` appends the text of
    // rows [begin, end) to `text`. Only a few blocks are held at once. An
    // exception thrown by `format` is rethrown here.
    using FormatRows = std::function<void(std::size_t begin, std::size_t end, std::string& text)>;
    void put_rows(std::size_t rows, std::size_t block_rows, const FormatRows& format);

    // 200 application/json with what was put, or the cause of the failure.
    std::expected<http::Response, std::string> finish();

private:
    static constexpr std::size_t stretch = 1 << 20;
    static constexpr std::size_t room = stretch + (std::size_t{64} << 10);

    void put_long(std::string_view text);
    void flush();
    // What is pending, then `text` straight from where it is.
    void write_through(std::string_view text);

    base::UniqueFd fd_;
    int error_ = 0;
    std::uint64_t length_ = 0;
    std::unique_ptr<char[]> buffer_;
    char* begin_;
    char* at_;
    char* end_;
};

}  // namespace gf::handlers
