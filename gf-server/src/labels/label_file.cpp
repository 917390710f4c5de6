#include "labels/label_file.hpp"

#include "core/failpoint.hpp"
#include "gf/base/own_file.hpp"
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
// length it will have after it, as fixed-width decimal text, then every
// byte the append writes. A process killed in the middle of its write
// leaves some of those bytes in the file; the next start finds them by
// comparing and blanks them. An empty journal means no append is under way.
constexpr std::size_t journal_size = 42;

std::string journal_header(std::uint64_t from, std::uint64_t to) {
    char buf[journal_size + 1];
    std::snprintf(buf, sizeof buf, "%020llu %020llu\n", static_cast<unsigned long long>(from),
                  static_cast<unsigned long long>(to));
    return std::string(buf, journal_size);
}

bool pwrite_all(int fd, std::string_view bytes, std::uint64_t at) {
    while (!bytes.empty()) {
        ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
        at += static_cast<std::uint64_t>(n);
    }
    return true;
}

bool pread_all(int fd, std::string& out, std::uint64_t at) {
    std::size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(at + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

struct Journal {
    base::UniqueFd f;
    bool record(std::uint64_t from, std::string_view bytes) const {
        // Ahead of the lines on disk: a power cut mid-write must find it.
        if (pwrite_all(f.get(), journal_header(from, from + bytes.size()), 0) &&
            pwrite_all(f.get(), bytes, journal_size) && ::fdatasync(f.get()) == 0)
            return true;
        clear();
        return false;
    }
    void clear() const { (void)::ftruncate(f.get(), 0); }
};

// No journal (a read-only folder, say) costs only the recovery after a kill.
// It is only ever a file of our own: a link planted under its name would
// have the journal written into whatever it leads to.
std::optional<Journal> open_journal(const std::filesystem::path& path) {
    bool created = false;
    auto f = base::open_own_file(append_journal_path(path), O_RDWR, 0644, &created);
    if (!f) return std::nullopt;
    if (created) (void)sync_folder_of(path);
    return Journal{std::move(*f)};
}

// Our own bytes turned to white space where they lie: the lines among them
// no longer count, and a torn last line becomes leading blanks of whatever
// another program appended after it. Nothing but our bytes is touched, so
// nothing another program wrote, before or after them, moves or goes.
std::string blanked(std::string_view ours) {
    std::string out(ours);
    for (char& c : out)
        if (c != '\n') c = ' ';
    return out;
}

std::string label_io_error(int err) {
    if (err == EINVAL) return "the labels file is not a regular file";
    return os_error(err);
}

// How many of the bytes after `from` are ours: the length they agree with
// what the journal says we wrote. When other bytes follow and the last of
// ours is not a whole line, the agreement may have run on into another
// program's line that merely begins like ours ({"file":" ...): it has when
// a well-formed line starts where our last whole line ended, or when the
// first byte that differs is not one a line (or the blank before it)
// begins with.
std::uint64_t own_bytes_at(int fd, std::uint64_t from, std::uint64_t size, std::string_view ours) {
    std::string landed(static_cast<std::size_t>(std::min<std::uint64_t>(size - from, ours.size())), '\0');
    if (!pread_all(fd, landed, from)) return 0;
    std::size_t m = 0;
    while (m < landed.size() && landed[m] == ours[m]) ++m;
    if (m == ours.size() || from + m == size) return m;
    const auto lf = ours.substr(0, m).rfind('\n');
    const std::size_t line_start = lf == std::string_view::npos ? 0 : lf + 1;
    if (line_start == m) return m;
    std::string line(static_cast<std::size_t>(std::min<std::uint64_t>(size - from - line_start, 1 << 20)), '\0');
    if (!pread_all(fd, line, from + line_start)) return line_start;
    if (const auto end = line.find('\n'); end != std::string::npos) {
        line.resize(end);
        if (line.ends_with('\r')) line.pop_back();
        if (parse_label_line(line)) return line_start;
    }
    return std::string_view("{[ \t\r\n").find(landed[m]) != std::string_view::npos ? m : line_start;
}

}  // namespace

std::optional<RolledBack> roll_back_interrupted_append(const std::filesystem::path& path) {
    const auto jpath = append_journal_path(path);
    base::UniqueFd j{::open(jpath.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (j.get() < 0) return std::nullopt;
    struct stat jst {};
    if (::fstat(j.get(), &jst) != 0 || !base::is_own_file(jst)) return std::nullopt;
    const Journal journal{std::move(j)};
    if (static_cast<std::uint64_t>(jst.st_size) < journal_size) return std::nullopt;
    std::string rec(static_cast<std::size_t>(jst.st_size), '\0');
    if (!pread_all(journal.f.get(), rec, 0)) return std::nullopt;
    unsigned long long from = 0, to = 0;
    if (std::sscanf(rec.c_str(), "%20llu %20llu", &from, &to) != 2 || from >= to) {
        journal.clear();
        return std::nullopt;
    }
    // A journal cut short (killed while writing it, before the lines)
    // vouches only for the bytes it holds.
    const auto held = std::min<std::uint64_t>(to - from, rec.size() - journal_size);
    const std::string_view ours = std::string_view(rec).substr(journal_size, static_cast<std::size_t>(held));
    base::UniqueFd f{::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)};
    if (f.get() < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t own = size > from ? own_bytes_at(f.get(), from, size, ours) : 0;
    // All of it landed: the write completed, only its reply was lost.
    if (own == 0 || own == to - from) {
        journal.clear();
        return std::nullopt;
    }
    if (!pwrite_all(f.get(), blanked(ours.substr(0, static_cast<std::size_t>(own))), from) ||
        ::fdatasync(f.get()) != 0)
        return std::nullopt;  // the journal stays for the next start
    journal.clear();
    return RolledBack{from, from + own};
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
    const std::string_view lines = out;

    // A failure reply must mean that no line of this call counts. Other
    // programs may append to the file at any moment, so nothing is cut off:
    // each stretch this call wrote is blanked where it landed (an append
    // lands at the end of the file as it is then, which the descriptor's
    // offset tells afterwards).
    struct Landed {
        std::uint64_t at;
        std::size_t pos, len;
    };
    std::vector<Landed> landed;
    auto journal = open_journal(path);
    auto undo = [&](std::string error) -> std::expected<std::uint64_t, std::string> {
        bool blank = landed.empty();
        if (!blank) {
            // Positioned writes land where they are told only without O_APPEND.
            const int fl = ::fcntl(f.get(), F_GETFL);
            blank = fl >= 0 && ::fcntl(f.get(), F_SETFL, fl & ~O_APPEND) == 0;
            for (const auto& l : landed)
                blank = blank && pwrite_all(f.get(), blanked(lines.substr(l.pos, l.len)), l.at);
            blank = blank && ::fdatasync(f.get()) == 0;
        }
        if (blank && journal) journal->clear();
        if (!blank) error += "; the partly written lines could not be removed and are dropped at the next start";
        return std::unexpected(std::move(error));
    };
    if (journal && !journal->record(before, out)) journal.reset();
    while (!out.empty()) {
        ssize_t n = failpoint::failed(failpoint::labels_write) ? -1 : ::write(f.get(), out.data(), out.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return undo(os_error(errno));
        if (n == 0) return undo(std::string("failed to write whole buffer"));
        const off_t end = ::lseek(f.get(), 0, SEEK_CUR);
        if (end < n) return undo(os_error(errno));
        landed.push_back({static_cast<std::uint64_t>(end - n), lines.size() - out.size(), static_cast<std::size_t>(n)});
        out.remove_prefix(static_cast<std::size_t>(n));
    }
    // An acknowledged label must survive a power cut.
    if (failpoint::failed(failpoint::labels_fsync) || ::fdatasync(f.get()) != 0) return undo(os_error(errno));
    if (created)
        if (int err = sync_folder_of(path)) return undo(os_error(err));
    if (::fstat(f.get(), &st) != 0) return undo(os_error(errno));
    if (journal) journal->clear();
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace gf::labels
