#include "labels/label_file.hpp"

#include "core/failpoint.hpp"
#include "gf/log/log.hpp"
#include "labels/line_codec.hpp"
#include "labels/utf8_repair.hpp"
#include "store/unicode_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace gf::labels {
namespace {

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

// Closes on every path out of the writer and the reader.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

constexpr std::size_t read_chunk = 1 << 20;

// Opens the labels file for appending; `created` tells whether this call
// made it, so that its folder entry can be made durable too.
int open_for_append(const std::filesystem::path& path, bool& created) {
    created = false;
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
        created = true;
        return fd;
    }
    if (errno != EEXIST) return fd;
    return ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);  // another writer made it meanwhile
}

// A new file's name lives in its folder: without this a power cut can lose
// the whole file however well its data was synced.
int sync_folder_of(const std::filesystem::path& path) {
    const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    Fd d{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (d.fd < 0) return errno;
    if (::fsync(d.fd) != 0) return errno;
    return 0;
}

}  // namespace

std::optional<std::uint64_t> read_label_entries(const std::filesystem::path& path,
                                                const std::function<void(LabelEntry&&)>& fn) {
    auto failed = [&](int err) -> std::optional<std::uint64_t> {
        log::error("Gleanfold::labels", "reading labels failed",
                   {log::display("path", path.string()), {"error", os_error(err)}});
        return std::nullopt;
    };
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return errno == ENOENT ? std::optional<std::uint64_t>(0) : failed(errno);
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return failed(errno);
    if (S_ISDIR(st.st_mode)) return failed(EISDIR);

    std::uint64_t total = 0, malformed = 0;
    bool first_line = true;
    std::string scratch;
    // A line feed is never part of a multi-byte sequence, so repairing the
    // text line by line replaces exactly what repairing it whole would.
    auto take = [&](std::string_view line, bool ended) {
        if (ended && line.ends_with('\r')) line.remove_suffix(1);
        if (first_line) {
            first_line = false;
            if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
        }
        if (std::any_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
            scratch.assign(line);
            repair_utf8(scratch);
            line = scratch;
        }
        if (line.empty() || (line.front() != '{' && store::is_blank(line))) return;
        if (auto entry = parse_label_line(line)) fn(std::move(*entry));
        else ++malformed;
    };
    std::string buf;
    std::size_t used = 0;
    for (;;) {
        if (buf.size() - used < read_chunk) buf.resize(used + read_chunk);
        ssize_t n = ::read(f.fd, buf.data() + used, buf.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed(errno);
        }
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        used += static_cast<std::size_t>(n);
        std::string_view data(buf.data(), used);
        std::size_t start = 0;
        for (std::size_t nl; (nl = data.find('\n', start)) != std::string_view::npos; start = nl + 1)
            take(data.substr(start, nl - start), true);
        buf.erase(0, start);
        used -= start;
    }
    if (used > 0) take(std::string_view(buf.data(), used), false);
    if (malformed > 0)
        log::warn("Gleanfold::labels", "malformed label lines skipped",
                  {log::display("path", path.string()), {"skipped", malformed}});
    return total;
}

LoadedLabels load_label_entries(const std::filesystem::path& path) {
    LoadedLabels result;
    auto bytes = read_label_entries(path, [&](LabelEntry&& e) { result.entries.push_back(std::move(e)); });
    if (!bytes) return LoadedLabels{};
    result.bytes = *bytes;
    return result;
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
    Fd f{open_for_append(path, created)};
    if (f.fd < 0) return std::unexpected(os_error(errno));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return std::unexpected(os_error(errno));
    std::string_view out(buf);
    out.remove_prefix(1);
    if (st.st_size > 0) {
        char last = 0;
        for (;;) {
            ssize_t n = ::pread(f.fd, &last, 1, st.st_size - 1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(os_error(errno));
            if (n == 0) return std::unexpected(std::string("failed to fill whole buffer"));
            break;
        }
        if (last != '\n') out = buf;
    }
    while (!out.empty()) {
        ssize_t n = failpoint::failed(failpoint::labels_write) ? -1 : ::write(f.fd, out.data(), out.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(os_error(errno));
        if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
        out.remove_prefix(static_cast<std::size_t>(n));
    }
    // An acknowledged label must survive a power cut.
    if (failpoint::failed(failpoint::labels_fsync) || ::fdatasync(f.fd) != 0) return std::unexpected(os_error(errno));
    if (created)
        if (int err = sync_folder_of(path)) return std::unexpected(os_error(err));
    if (::fstat(f.fd, &st) != 0) return std::unexpected(os_error(errno));
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace gf::labels
