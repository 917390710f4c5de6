#include "labels/label_file.hpp"

#include "core/failpoint.hpp"
#include "gf/base/unique_fd.hpp"
#include "gf/base/utf8.hpp"
#include "gf/base/white_space.hpp"
#include "gf/log/log.hpp"
#include "labels/line_codec.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

namespace gf::labels {
namespace {

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

constexpr std::size_t read_chunk = 1 << 20;

// Opens the labels file for appending; `created` tells whether this call
// made it, so that its folder entry can be made durable too.
int open_for_append(const std::filesystem::path& path, bool& created) {
    created = false;
    constexpr int flags = O_RDWR | O_APPEND | O_NONBLOCK | O_CLOEXEC;
    int fd = ::open(path.c_str(), flags);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
        created = true;
        return fd;
    }
    if (errno != EEXIST) return fd;
    return ::open(path.c_str(), flags);  // another writer made it meanwhile
}

// A new file's name lives in its folder: without this a power cut can lose
// the whole file however well its data was synced.
int sync_folder_of(const std::filesystem::path& path) {
    const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    base::UniqueFd d{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (d.get() < 0) return errno;
    if (::fsync(d.get()) != 0) return errno;
    return 0;
}

}  // namespace

namespace {

enum class LineKind { entry, blank, malformed };

// One line as the reader takes it: the CR before its line feed dropped, the
// byte-order mark dropped on the file's first line, invalid UTF-8 repaired.
// A line feed is never part of a multi-byte sequence, so repairing the text
// line by line replaces exactly what repairing it whole would.
LineKind parse_file_line(std::string_view line, bool ended, bool first, std::string& scratch,
                         std::optional<LabelEntry>& out) {
    if (ended && line.ends_with('\r')) line.remove_suffix(1);
    if (first && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    if (std::any_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        scratch.assign(line);
        base::repair_utf8(scratch);
        line = scratch;
    }
    if (line.empty() || (line.front() != '{' && base::is_blank(line))) return LineKind::blank;
    out = parse_label_line(line);
    return out ? LineKind::entry : LineKind::malformed;
}

FileStamp stamp_of(const struct stat& st) {
    return FileStamp{true, static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                     static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec,
                     static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool pread_all(int fd, char* data, std::size_t n, std::uint64_t at) {
    while (n > 0) {
        ssize_t r = ::pread(fd, data, n, static_cast<off_t>(at));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        data += r;
        n -= static_cast<std::size_t>(r);
        at += static_cast<std::uint64_t>(r);
    }
    return true;
}

// A FIFO under the name would hold every label request until someone wrote
// to it: opened without waiting, and refused unless a regular file.
int open_for_reading(const std::filesystem::path& path, struct stat& st) {
    base::UniqueFd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (f.get() < 0) return -errno;
    if (::fstat(f.get(), &st) != 0) return -errno;
    if (S_ISDIR(st.st_mode)) return -EISDIR;
    if (!S_ISREG(st.st_mode)) return -EINVAL;
    return f.release();
}

}  // namespace

FileStamp stamp_label_file(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return FileStamp{};
    return stamp_of(st);
}

std::optional<ReadEnd> read_label_entries_from(const std::filesystem::path& path, std::uint64_t start,
                                               const std::function<void(LabelEntry&&, std::uint64_t)>& fn) {
    auto failed = [&](int err) -> std::optional<ReadEnd> {
        log::error("Gleanfold::labels", "reading labels failed",
                   {log::display("path", path.string()), {"error", os_error(err)}});
        return std::nullopt;
    };
    struct stat st {};
    int fd = open_for_reading(path, st);
    if (fd == -ENOENT) return ReadEnd{};
    if (fd < 0) return failed(-fd);
    base::UniqueFd f{fd};

    std::uint64_t malformed = 0;
    std::string scratch;
    std::optional<LabelEntry> entry;
    auto take = [&](std::string_view line, bool ended, std::uint64_t at) {
        switch (parse_file_line(line, ended, at == 0, scratch, entry)) {
            case LineKind::entry: fn(std::move(*entry), at); break;
            case LineKind::malformed: ++malformed; break;
            case LineKind::blank: break;
        }
    };
    std::string buf;
    std::size_t used = 0;
    std::uint64_t buf_at = start;  // file offset of buf[0]
    for (;;) {
        if (buf.size() - used < read_chunk) buf.resize(used + read_chunk);
        ssize_t n = ::pread(f.get(), buf.data() + used, buf.size() - used, static_cast<off_t>(buf_at + used));
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed(errno);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
        std::string_view data(buf.data(), used);
        std::size_t from = 0;
        for (std::size_t nl; (nl = data.find('\n', from)) != std::string_view::npos; from = nl + 1)
            take(data.substr(from, nl - from), true, buf_at + from);
        buf.erase(0, from);
        used -= from;
        buf_at += from;
    }
    ReadEnd out;
    out.end = buf_at + used;
    out.open_tail = used > 0;
    if (used > 0) take(std::string_view(buf.data(), used), false, buf_at);
    if (::fstat(f.get(), &st) != 0) return failed(errno);
    out.stamp = stamp_of(st);
    const auto keep = std::min<std::uint64_t>(out.end, read_tail_bytes);
    out.tail.resize(static_cast<std::size_t>(keep));
    if (!pread_all(f.get(), out.tail.data(), out.tail.size(), out.end - keep)) out.tail.clear();
    if (malformed > 0)
        log::warn("Gleanfold::labels", "malformed label lines skipped",
                  {log::display("path", path.string()), {"skipped", malformed}});
    return out;
}

std::optional<std::uint64_t> read_label_entries(const std::filesystem::path& path,
                                                const std::function<void(LabelEntry&&)>& fn) {
    auto end = read_label_entries_from(path, 0, [&](LabelEntry&& e, std::uint64_t) { fn(std::move(e)); });
    if (!end) return std::nullopt;
    return end->end;
}

bool label_file_holds(const std::filesystem::path& path, std::uint64_t end, std::string_view tail) {
    if (tail.size() > end) return false;
    struct stat st {};
    int fd = open_for_reading(path, st);
    if (fd < 0) return false;
    base::UniqueFd f{fd};
    std::string now(tail.size(), '\0');
    return pread_all(f.get(), now.data(), now.size(), end - tail.size()) && now == tail;
}

std::optional<std::vector<LabelEntry>> read_label_lines_at(const std::filesystem::path& path,
                                                           const std::vector<std::uint64_t>& offsets) {
    struct stat st {};
    int fd = open_for_reading(path, st);
    if (fd < 0) return std::nullopt;
    base::UniqueFd f{fd};
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::vector<LabelEntry> out;
    out.reserve(offsets.size());
    std::string buf, scratch;
    std::optional<LabelEntry> entry;
    for (std::uint64_t at : offsets) {
        if (at >= size) return std::nullopt;
        // Lines of one batch lie together, so one read usually holds the next
        // few as well.
        std::size_t want = 512;
        for (;;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(want, size - at));
            buf.resize(n);
            if (!pread_all(f.get(), buf.data(), n, at)) return std::nullopt;
            auto nl = buf.find('\n');
            if (nl == std::string::npos && at + n < size) {
                want *= 4;
                continue;
            }
            bool ended = nl != std::string::npos;
            std::string_view line(buf.data(), ended ? nl : n);
            if (parse_file_line(line, ended, at == 0, scratch, entry) != LineKind::entry) return std::nullopt;
            out.push_back(std::move(*entry));
            break;
        }
    }
    return out;
}

LoadedLabels load_label_entries(const std::filesystem::path& path) {
    LoadedLabels result;
    auto bytes = read_label_entries(path, [&](LabelEntry&& e) { result.entries.push_back(std::move(e)); });
    if (!bytes) return LoadedLabels{};
    result.bytes = *bytes;
    return result;
}

std::filesystem::path append_journal_path(const std::filesystem::path& path) {
    return path.parent_path() / ("." + path.filename().string() + ".append");
}

namespace {

// The journal of the append under way: the file's length before it and the
// length it will have after it, as fixed-width decimal text, then the first
// bytes the append writes. A process killed in the middle of its write
// leaves the file between the two lengths, which the next start takes back
// to the first; a cleared record spans nothing. The bytes tell our own torn
// write from lines another program appended while we were down (a kill
// right after the journal, before the write): those are never cut.
constexpr std::size_t journal_size = 42;
constexpr std::size_t journal_head = 64;

std::string journal_record(std::uint64_t from, std::uint64_t to, std::string_view head = {}) {
    char buf[journal_size + 1];
    std::snprintf(buf, sizeof buf, "%020llu %020llu\n", static_cast<unsigned long long>(from),
                  static_cast<unsigned long long>(to));
    std::string rec(buf, journal_size);
    rec.append(head.substr(0, journal_head));
    return rec;
}

struct Journal {
    base::UniqueFd f;
    bool write(std::uint64_t from, std::uint64_t to, std::string_view head = {}) const {
        const std::string rec = journal_record(from, to, head);
        for (;;) {
            ssize_t n = ::pwrite(f.get(), rec.data(), rec.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n != static_cast<ssize_t>(rec.size())) return false;
            break;
        }
        // Ahead of the lines on disk: a power cut mid-write must find it.
        return from == to || ::fdatasync(f.get()) == 0;
    }
};

// No journal (a read-only folder, say) costs only the recovery after a kill.
std::optional<Journal> open_journal(const std::filesystem::path& path) {
    const auto jpath = append_journal_path(path);
    base::UniqueFd f{::open(jpath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644)};
    if (f.get() < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return Journal{std::move(f)};
}

// Whether the bytes after `from` begin as the journal says ours did.
bool landed_is_ours(int fd, std::uint64_t from, std::uint64_t size, std::string_view head) {
    const auto n = std::min<std::uint64_t>(size - from, head.size());
    std::string landed(static_cast<std::size_t>(n), '\0');
    for (;;) {
        ssize_t r = ::pread(fd, landed.data(), landed.size(), static_cast<off_t>(from));
        if (r < 0 && errno == EINTR) continue;
        return r == static_cast<ssize_t>(n) && head.starts_with(landed);
    }
}

std::string label_io_error(int err) {
    if (err == EINVAL) return "the labels file is not a regular file";
    return os_error(err);
}

}  // namespace

std::optional<RolledBack> roll_back_interrupted_append(const std::filesystem::path& path) {
    const auto jpath = append_journal_path(path);
    base::UniqueFd j{::open(jpath.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (j.get() < 0) return std::nullopt;
    struct stat jst {};
    if (::fstat(j.get(), &jst) != 0 || !S_ISREG(jst.st_mode)) return std::nullopt;
    char buf[journal_size + journal_head + 1] = {};
    const ssize_t got = ::pread(j.get(), buf, journal_size + journal_head, 0);
    if (got < static_cast<ssize_t>(journal_size)) return std::nullopt;
    unsigned long long from = 0, to = 0;
    if (std::sscanf(buf, "%20llu %20llu", &from, &to) != 2 || from >= to) return std::nullopt;
    // A record without the bytes (an older one) is trusted on its lengths.
    const std::string_view head(buf + journal_size,
                                std::min<std::size_t>(static_cast<std::size_t>(got) - journal_size, to - from));
    base::UniqueFd f{::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)};
    if (f.get() < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    RolledBack out{size, from};
    if (size > from && size < to && landed_is_ours(f.get(), from, size, head)) {
        if (::ftruncate(f.get(), static_cast<off_t>(from)) != 0 || ::fdatasync(f.get()) != 0) return std::nullopt;
    } else {
        out.from = out.to = size;  // the write completed, or never began
    }
    Journal{std::move(j)}.write(0, 0);
    if (out.from == out.to) return std::nullopt;
    return out;
}

std::expected<std::uint64_t, std::string> write_label_lines(const std::filesystem::path& path,
                                                            const std::vector<LabelEntry>& entries) {
    if (path.has_parent_path() && !path.parent_path().empty()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return std::unexpected(ec.message());
    }
    std::string buf;
    buf.reserve(entries.size() * 112 + 1);
    buf.push_back('\n');  // dropped below unless the last line was left open
    for (const auto& e : entries) append_label_line(buf, e);

    bool created = false;
    base::UniqueFd f{open_for_append(path, created)};
    if (f.get() < 0) return std::unexpected(label_io_error(errno));
    struct stat st {};
    if (::fstat(f.get(), &st) != 0) return std::unexpected(os_error(errno));
    // A FIFO or device under the name would take the lines and keep nothing.
    if (!S_ISREG(st.st_mode)) return std::unexpected(label_io_error(EINVAL));
    const auto before = static_cast<std::uint64_t>(st.st_size);
    std::string_view out(buf);
    out.remove_prefix(1);
    if (st.st_size > 0) {
        char last = 0;
        for (;;) {
            ssize_t n = ::pread(f.get(), &last, 1, st.st_size - 1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(os_error(errno));
            if (n == 0) return std::unexpected(std::string("failed to fill whole buffer"));
            break;
        }
        if (last != '\n') out = buf;
    }

    // A failure reply must mean that nothing changed: whatever part of the
    // lines reached the file is cut off again (and a file this call made is
    // removed), so no half batch is ever counted.
    auto journal = open_journal(path);
    auto undo = [&](std::string error) -> std::expected<std::uint64_t, std::string> {
        bool restored = ::ftruncate(f.get(), static_cast<off_t>(before)) == 0;
        if (restored && created) restored = ::unlink(path.c_str()) == 0;
        if (restored && journal) journal->write(0, 0);
        if (!restored) error += "; the partly written lines could not be removed and are dropped at the next start";
        return std::unexpected(std::move(error));
    };
    if (journal && !journal->write(before, before + out.size(), out)) journal.reset();
    while (!out.empty()) {
        ssize_t n = failpoint::failed(failpoint::labels_write) ? -1 : ::write(f.get(), out.data(), out.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return undo(os_error(errno));
        if (n == 0) return undo(std::string("failed to write whole buffer"));
        out.remove_prefix(static_cast<std::size_t>(n));
    }
    // An acknowledged label must survive a power cut.
    if (failpoint::failed(failpoint::labels_fsync) || ::fdatasync(f.get()) != 0) return undo(os_error(errno));
    if (created)
        if (int err = sync_folder_of(path)) return undo(os_error(err));
    if (::fstat(f.get(), &st) != 0) return undo(os_error(errno));
    if (journal) journal->write(0, 0);
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace gf::labels
