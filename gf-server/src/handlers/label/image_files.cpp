#include "handlers/label/image_files.hpp"

#include "gf/base/split_work.hpp"
#include "gf/base/utf8.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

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
    // Names are ordered by their first eight bytes, read as one big-endian
    // number, with a radix sort: a million cache names (hashes, mostly
    // unique in those bytes) take a few passes over an array instead of
    // twenty comparisons each that reach into the text. Names alike that far
    // are then put in order among themselves, by the next eight bytes and
    // then whole. Every step is shared by a few threads, a range each.
    struct Keyed {
        std::uint64_t k0, k1;
        Span span;
    };
    const std::size_t n = spans_.size();
    const std::size_t ranges = base::ranges_for(n, 1 << 15);
    base::LargeArray<Keyed> keyed(n);
    base::split_work(n, ranges, [&](std::size_t, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const Span sp = spans_[i];
            const std::string_view name(text_.data() + sp.at, sp.len);
            keyed[i] = {name_key(name, 0), name_key(name, 8), sp};
        }
    });
    auto less = [this](const Keyed& a, const Keyed& b) {
        if (a.k0 != b.k0) return a.k0 < b.k0;
        if (a.k1 != b.k1) return a.k1 < b.k1;
        return std::string_view(text_.data() + a.span.at, a.span.len) <
               std::string_view(text_.data() + b.span.at, b.span.len);
    };
    Keyed* sorted = keyed.data();
    base::LargeArray<Keyed> other(n < 4096 ? 0 : n);
    if (n < 4096) {
        std::sort(keyed.begin(), keyed.end(), less);
    } else {
        // Least significant byte first, each pass counted and then scattered
        // by every range into its own places; a byte all names share (a
        // common prefix) needs no pass.
        using Counts = std::array<std::uint32_t, 256>;
        std::vector<std::array<Counts, 8>> counts(ranges);
        base::split_work(n, ranges, [&](std::size_t r, std::size_t begin, std::size_t end) {
            auto& c = counts[r];
            for (auto& byte : c) byte.fill(0);
            for (std::size_t i = begin; i < end; ++i)
                for (int b = 0; b < 8; ++b) ++c[b][(sorted[i].k0 >> (8 * b)) & 0xff];
        });
        Keyed* spare = other.data();
        std::vector<Counts> places(ranges);
        bool counted = true;  // the counts above are of the array as it is
        for (int b = 0; b < 8; ++b) {
            Counts total{};
            for (const auto& c : counts)
                for (int v = 0; v < 256; ++v) total[v] += c[b][v];
            if (std::find(total.begin(), total.end(), static_cast<std::uint32_t>(n)) != total.end()) continue;
            if (!counted) {
                base::split_work(n, ranges, [&](std::size_t r, std::size_t begin, std::size_t end) {
                    auto& c = counts[r][b];
                    c.fill(0);
                    for (std::size_t i = begin; i < end; ++i) ++c[(sorted[i].k0 >> (8 * b)) & 0xff];
                });
            }
            // Where each range puts its names of each byte: after all names
            // of smaller bytes, and after the earlier ranges' of the same.
            std::uint32_t at = 0;
            for (int v = 0; v < 256; ++v)
                for (std::size_t r = 0; r < ranges; ++r) {
                    places[r][v] = at;
                    at += counts[r][b][v];
                }
            base::split_work(n, ranges, [&](std::size_t r, std::size_t begin, std::size_t end) {
                auto& place = places[r];
                for (std::size_t i = begin; i < end; ++i) spare[place[(sorted[i].k0 >> (8 * b)) & 0xff]++] = sorted[i];
            });
            std::swap(sorted, spare);
            counted = false;
        }
        // Runs alike in the first eight bytes, each within one range: the
        // bounds moved to a run's start before any range sorts.
        std::vector<std::size_t> bounds(ranges + 1);
        for (std::size_t r = 0; r <= ranges; ++r) {
            std::size_t i = base::range_begin(n, ranges, r);
            while (i > 0 && i < n && sorted[i].k0 == sorted[i - 1].k0) ++i;
            bounds[r] = i;
        }
        base::split_work(ranges, ranges, [&](std::size_t r, std::size_t, std::size_t) {
            for (std::size_t run = bounds[r]; run < bounds[r + 1];) {
                std::size_t next = run + 1;
                while (next < bounds[r + 1] && sorted[next].k0 == sorted[run].k0) ++next;
                if (next - run > 1) std::sort(sorted + run, sorted + next, less);
                run = next;
            }
        });
    }
    // The text laid out again in the sorted order: every later walk (the
    // labels' join, the reply) then reads it front to back instead of
    // missing the processor's caches once a name.
    std::vector<std::uint64_t> range_bytes(ranges + 1, 0);
    base::split_work(n, ranges, [&](std::size_t r, std::size_t begin, std::size_t end) {
        std::uint64_t bytes = 0;
        for (std::size_t i = begin; i < end; ++i) bytes += sorted[i].span.len;
        range_bytes[r + 1] = bytes;
    });
    for (std::size_t r = 0; r < ranges; ++r) range_bytes[r + 1] += range_bytes[r];
    decltype(text_) sorted_text;
    keys_.resize(n);
    sorted_text.resize(text_.size());
    char* out = sorted_text.data();
    base::split_work(n, ranges, [&](std::size_t r, std::size_t begin, std::size_t end) {
        auto at = static_cast<std::uint32_t>(range_bytes[r]);
        for (std::size_t i = begin; i < end; ++i) {
            if (i + 16 < end) __builtin_prefetch(text_.data() + sorted[i + 16].span.at);
            const Span sp = sorted[i].span;
            std::memcpy(out + at, text_.data() + sp.at, sp.len);
            spans_[i] = {at, sp.len};
            keys_[i] = sorted[i].k0;
            at += sp.len;
        }
    });
    text_.swap(sorted_text);
}

std::optional<std::size_t> ImageNames::find(std::string_view name) const {
    // By the first eight bytes among the keys, then by the whole name among
    // the few that share them.
    const std::uint64_t k = name_key(name);
    const auto from = std::lower_bound(keys_.begin(), keys_.end(), k);
    const auto to = std::upper_bound(from, keys_.end(), k);
    const auto b = static_cast<std::size_t>(from - keys_.begin()), e = static_cast<std::size_t>(to - keys_.begin());
    std::size_t lo = b, hi = e;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if ((*this)[mid] < name) lo = mid + 1;
        else hi = mid;
    }
    if (lo < e && (*this)[lo] == name) return lo;
    return std::nullopt;
}

ImageNames scan_image_names(const fs::path& folder) {
    ImageNames names;
    // A folder's size in bytes is, on the usual file systems, at least the
    // bytes of its names: room for that many is reserved (only what is
    // written is ever given memory), so a million names are not copied
    // again at every doubling.
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && st.st_size > 0) {
        const auto bytes = std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), std::uint64_t{1} << 30);
        names.reserve(bytes, bytes / 12);
    }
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
