#include "http/cache_files.hpp"

#include "http/byte_range.hpp"
#include "http/http_date.hpp"

#include "gf/async/blocking.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <variant>

namespace gf::http {

namespace {

struct Opened {
    std::shared_ptr<OpenFile> file;
    std::uint64_t size = 0;
    std::time_t modified = 0;
};
struct IsFolder {};
struct NotFound {};
struct Failed {
    int err;
};
using Lookup = std::variant<Opened, IsFolder, NotFound, Failed>;

// No link anywhere below the root and nothing but a regular file or a
// folder: a link planted in the cache could lead to the keys or out of the
// app, and a FIFO would hold a pool thread until someone wrote to it.
Lookup open_path(const std::filesystem::path& root, const std::filesystem::path& rel) {
    auto opened = open_cache_file(root, rel);
    if (!opened) {
        switch (int err = opened.error()) {
        case EISDIR: return IsFolder{};
        case ENOENT:
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP:
        case EINVAL:
        case EFBIG:
        case ENXIO: return NotFound{};
        default: return Failed{err};
        }
    }
    const std::uint64_t size = opened->size;
    const std::time_t modified = opened->modified;
    return Opened{std::make_shared<OpenFile>(opened->fd.release()), size, modified};
}

// The files served last, kept open. A browser asks for the same thumbnails
// over and over; with a hit the reply needs no trip to the blocking pool (the
// two thread hand-offs of that trip cost more than sending 256 KiB) and no
// open. A hit is checked with fstat on its descriptor, which never waits on
// the disk: a file removed or replaced (the cache writes by rename) has no
// link left and is opened afresh, so nothing stale is ever served.
class OpenFiles {
public:
    std::optional<Opened> find(const std::string& path) {
        std::shared_ptr<OpenFile> file;
        {
            std::lock_guard lock(mutex_);
            auto it = index_.find(path);
            if (it == index_.end()) return std::nullopt;
            order_.splice(order_.begin(), order_, it->second);
            file = it->second->second;
        }
        struct stat st {};
        if (::fstat(file->fd(), &st) != 0 || st.st_nlink == 0 || !S_ISREG(st.st_mode)) {
            forget(path);
            return std::nullopt;
        }
        return Opened{std::move(file), static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec};
    }

    void keep(const std::string& path, std::shared_ptr<OpenFile> file) {
        std::lock_guard lock(mutex_);
        if (auto it = index_.find(path); it != index_.end()) {
            it->second->second = std::move(file);
            order_.splice(order_.begin(), order_, it->second);
            return;
        }
        order_.emplace_front(path, std::move(file));
        index_.emplace(path, order_.begin());
        if (order_.size() > capacity) {
            index_.erase(order_.back().first);
            order_.pop_back();
        }
    }

private:
    void forget(const std::string& path) {
        std::lock_guard lock(mutex_);
        if (auto it = index_.find(path); it != index_.end()) {
            order_.erase(it->second);
            index_.erase(it);
        }
    }

    // Descriptors held at most; a replaced file's old inode lives until its
    // entry is evicted or looked up.
    static constexpr std::size_t capacity = 128;
    std::mutex mutex_;
    std::list<std::pair<std::string, std::shared_ptr<OpenFile>>> order_;  // most recent first
    std::unordered_map<std::string, decltype(order_)::iterator> index_;
};

Response marked(Response r) {
    r.headers.add("X-Content-Type-Options", "nosniff");
    r.headers.add("Content-Security-Policy",
                  "default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'; sandbox");
    return r;
}

// Cache files carry no entity tag, so only "*" (any current
// representation) can match a list of them.
bool any_tag_matches(std::string_view list) {
    for (;;) {
        auto comma = list.find(',');
        std::string_view member = list.substr(0, comma);
        while (!member.empty() && (member.front() == ' ' || member.front() == '\t')) member.remove_prefix(1);
        while (!member.empty() && (member.back() == ' ' || member.back() == '\t')) member.remove_suffix(1);
        if (member == "*") return true;
        if (comma == std::string_view::npos) return false;
        list.remove_prefix(comma + 1);
    }
}

// Whether the representation is still modified when it was: If-Modified-Since
// counts only without If-None-Match, which wins when both are sent.
bool not_modified(const Request& req, const Opened& opened) {
    if (const std::string* inm = req.header("if-none-match")) return any_tag_matches(*inm);
    if (const std::string* ims = req.header("if-modified-since"))
        if (auto since = parse_http_date(*ims); since && opened.modified <= *since) return true;
    return false;
}

// A resumed download may splice only onto the bytes it started from. With no
// entity tag of ours, a tag never matches; a date does only when it is the
// file's modification time exactly and that time is strong, i.e. the file has
// not changed within the last second (two writes in the same second share it).
bool range_still_valid(const Request& req, const Opened& opened) {
    const std::string* validator = req.header("if-range");
    if (!validator) return true;
    if (validator->starts_with('"') || validator->starts_with("W/")) return false;
    auto date = parse_http_date(*validator);
    return date && *date == opened.modified && opened.modified < std::time(nullptr) - 1;
}

Response file_reply(const Request& req, Opened opened, std::string_view name) {
    std::string last_modified = format_http_date(opened.modified);
    if (not_modified(req, opened)) {
        Response r = empty_reply(304);
        r.headers.add("Last-Modified", last_modified);
        return r;
    }
    Response r;
    r.headers.add("Content-Type", std::string(cache_media_type(name)));
    r.headers.add("Accept-Ranges", "bytes");
    r.headers.add("Last-Modified", last_modified);
    FileBody body{opened.file, 0, opened.size};
    const std::string* range = req.header("range");
    if (range && range_still_valid(req, opened)) {
        RangeRequest wanted = parse_range(*range, opened.size);
        if (std::holds_alternative<IgnoredRange>(wanted)) {
            r.body = std::move(body);
            return r;
        }
        if (std::holds_alternative<SeveralRanges>(wanted))
            return text_reply(416, "Cannot serve multipart range requests");
        if (std::holds_alternative<UnsatisfiableRange>(wanted)) {
            Response refused = empty_reply(416);
            refused.headers.add("Content-Range", "bytes */" + std::to_string(opened.size));
            return refused;
        }
        auto one = std::get<SingleRange>(wanted);
        r.status = 206;
        r.headers.add("Content-Range", "bytes " + std::to_string(one.start) + "-" +
                                           std::to_string(one.start + one.length - 1) + "/" +
                                           std::to_string(opened.size));
        body.offset = one.start;
        body.length = one.length;
    }
    r.body = std::move(body);
    return r;
}

asio::awaitable<Response> serve_cache_file(std::filesystem::path root, std::shared_ptr<OpenFiles> open_files,
                                           Request& req, std::string rest) {
    if (req.method != "GET" && req.method != "HEAD") {
        Response r = empty_reply(405);
        r.headers.add("Allow", "GET,HEAD");
        co_return marked(std::move(r));
    }
    auto rel = cache_relative_path(rest);
    if (!rel) co_return marked(empty_reply(404));
    bool folder_form = !rest.empty() && rest.back() == '/';
    if (folder_form) *rel /= "index.html";
    std::filesystem::path target = root / *rel;

    if (auto hit = open_files->find(target.native()))
        co_return marked(file_reply(req, std::move(*hit), target.filename().native()));
    auto looked = co_await async::run_blocking([&root, &rel] { return open_path(root, *rel); });
    if (!looked) co_return marked(text_reply(500, looked.error().message));
    Lookup found = std::move(*looked);
    if (auto* opened = std::get_if<Opened>(&found)) open_files->keep(target.native(), opened->file);

    if (std::holds_alternative<IsFolder>(found)) {
        if (folder_form) co_return marked(empty_reply(404));
        std::string location = req.path + "/";
        if (req.query) location += "?" + *req.query;
        co_return marked(redirect_reply(307, std::move(location)));
    }
    if (std::holds_alternative<NotFound>(found)) co_return marked(empty_reply(404));
    if (auto* failed = std::get_if<Failed>(&found))
        co_return marked(text_reply(500, std::error_code(failed->err, std::generic_category()).message()));
    co_return marked(file_reply(req, std::get<Opened>(std::move(found)), target.filename().native()));
}

}  // namespace

Service cache_service(std::filesystem::path root) {
    return [root = std::move(root), open_files = std::make_shared<OpenFiles>()](Request& req, std::string_view rest) {
        return serve_cache_file(root, open_files, req, std::string(rest));
    };
}

}  // namespace gf::http
