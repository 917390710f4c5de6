#include "handlers/label/image_files.hpp"

#include "gf/base/utf8.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace gf::handlers {

namespace fs = std::filesystem;

namespace {

// Reads the folder's entries straight from the system (the type from the
// listing itself, a stat only where the file system gives none) and hands
// each image name over.
template <typename F>
bool each_image_name(const fs::path& folder, F&& fn) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    while (dirent* e = ::readdir(dir)) {
        std::string_view name(e->d_name);
        if (!is_image_file_name(name)) continue;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type != DT_REG || !base::is_valid_utf8(name)) continue;
        fn(name);
    }
    ::closedir(dir);
    return true;
}

struct FolderStamp {
    std::uint64_t dev = 0, ino = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const FolderStamp&) const = default;
};

std::int64_t ns_of(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

std::optional<FolderStamp> stamp_of(const fs::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return FolderStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), ns_of(st.st_mtim),
                       ns_of(st.st_ctim)};
}

// A folder changed within this long before its listing began may change
// again within the same tick of the file system's clock, which would leave
// its times as they were: such a count is not kept.
constexpr std::chrono::milliseconds settle_time{100};

class KeptCounts {
public:
    std::optional<std::uint64_t> find(const std::string& folder, const FolderStamp& stamp) {
        std::lock_guard l(m_);
        for (const auto& e : entries_)
            if (e.folder == folder && e.stamp == stamp) return e.count;
        return std::nullopt;
    }
    void keep(const std::string& folder, const FolderStamp& stamp, std::uint64_t count) {
        std::lock_guard l(m_);
        std::erase_if(entries_, [&](const Entry& e) { return e.folder == folder; });
        entries_.push_front({folder, stamp, count});
        while (entries_.size() > 8) entries_.pop_back();
    }

private:
    struct Entry {
        std::string folder;
        FolderStamp stamp;
        std::uint64_t count;
    };
    std::mutex m_;
    std::list<Entry> entries_;
};

KeptCounts& kept_counts() {
    static KeptCounts k;
    return k;
}

}  // namespace

bool is_image_file_name(std::string_view name) {
    if (name.empty() || name.front() == '.') return false;
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size()) return false;
    std::string_view ext = name.substr(dot + 1);
    if (ext.size() > 4) return false;
    char lower[4];
    for (std::size_t i = 0; i < ext.size(); ++i) {
        char c = ext[i];
        lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return std::find(image_extensions.begin(), image_extensions.end(), std::string_view(lower, ext.size())) !=
           image_extensions.end();
}

void ImageNames::add(std::string_view name) {
    spans_.push_back({static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(name.size())});
    text_ += name;
}

void ImageNames::sort() {
    // Most names are told apart by their first sixteen bytes, compared as
    // two big-endian numbers; only names alike that far are compared whole.
    struct Keyed {
        std::uint64_t k0, k1;
        Span span;
    };
    auto key = [&](const Span& sp, std::size_t from) {
        std::uint64_t k = 0;
        for (std::size_t i = from; i < from + 8; ++i)
            k = (k << 8) | (i < sp.len ? static_cast<unsigned char>(text_[sp.at + i]) : 0u);
        return k;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(spans_.size());
    for (const auto& sp : spans_) keyed.push_back({key(sp, 0), key(sp, 8), sp});
    auto less = [this](const Keyed& a, const Keyed& b) {
        if (a.k0 != b.k0) return a.k0 < b.k0;
        if (a.k1 != b.k1) return a.k1 < b.k1;
        return std::string_view(text_.data() + a.span.at, a.span.len) <
               std::string_view(text_.data() + b.span.at, b.span.len);
    };
    // A cache of a million names: each half sorted on a thread of its own,
    // then the two merged, which is a tenth of a sort.
    bool sorted = false;
    if (keyed.size() >= (std::size_t{1} << 16)) {
        const auto mid = keyed.begin() + static_cast<std::ptrdiff_t>(keyed.size() / 2);
        try {
            std::thread first([&] { std::sort(keyed.begin(), mid, less); });
            std::sort(mid, keyed.end(), less);
            first.join();
            std::inplace_merge(keyed.begin(), mid, keyed.end(), less);
            sorted = true;
        } catch (const std::system_error&) {
            // no thread to be had: sorted whole below
        }
    }
    if (!sorted) std::sort(keyed.begin(), keyed.end(), less);
    for (std::size_t i = 0; i < keyed.size(); ++i) spans_[i] = keyed[i].span;
}

ImageNames scan_image_names(const fs::path& folder) {
    ImageNames names;
    // Names are at most 255 bytes: a block past 4 GiB would take some
    // sixteen million of the longest; the listing stops short of that.
    std::size_t bytes = 0;
    each_image_name(folder, [&](std::string_view name) {
        bytes += name.size();
        if (bytes < (std::size_t{1} << 32) - 256) names.add(name);
    });
    names.sort();
    return names;
}

std::vector<std::string> scan_image_files(const fs::path& folder) {
    ImageNames names = scan_image_names(folder);
    std::vector<std::string> out;
    out.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) out.emplace_back(names[i]);
    return out;
}

std::uint64_t count_image_files(const fs::path& folder) {
    const auto started = std::chrono::system_clock::now();
    auto before = stamp_of(folder);
    if (!before) return 0;
    if (auto n = kept_counts().find(folder.string(), *before)) return *n;
    std::uint64_t count = 0;
    if (!each_image_name(folder, [&](std::string_view) { ++count; })) return 0;
    const auto changed = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(before->mtime_ns)));
    auto after = stamp_of(folder);
    if (after && *after == *before && changed + settle_time < started)
        kept_counts().keep(folder.string(), *before, count);
    return count;
}

}  // namespace gf::handlers
