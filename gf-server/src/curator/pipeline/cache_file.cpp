#include "curator/pipeline/cache_file.hpp"

#include "core/failpoint.hpp"
#include "core/paths.hpp"
#include "curator/pipeline/keep_reject.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace gf::curator {

namespace fs = std::filesystem;

namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string random_hex32() {
    thread_local boost::uuids::random_generator gen;
    const auto u = gen();
    std::string out;
    for (auto b : u) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

bool exists_quietly(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec) && !ec;
}

std::error_code last_error() { return {errno, std::generic_category()}; }

// Renames into one folder share its syncs: a sync that starts after a
// rename covers it, so concurrent downloads wait for one sync between them
// instead of each queueing its own.
struct FolderSync {
    std::atomic<std::uint64_t> renamed{0};
    std::mutex mu;  // held across the sync
    std::uint64_t synced = 0;
};

FolderSync& folder_sync(const fs::path& folder) {
    static std::mutex mu;
    static std::map<std::string, std::unique_ptr<FolderSync>> folders;
    std::lock_guard lock(mu);
    auto& f = folders[folder.string()];
    if (!f) f = std::make_unique<FolderSync>();
    return *f;
}

// The new name is on disk only once its folder is: until then a power cut can
// take the rename back while the catalog already names the file. Called
// after the rename.
std::expected<void, std::error_code> sync_folder_of(const fs::path& path) {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    auto& f = folder_sync(folder);
    const std::uint64_t ticket = f.renamed.fetch_add(1) + 1;
    std::lock_guard lock(f.mu);
    if (f.synced >= ticket) return {};
    const std::uint64_t covered = f.renamed.load();
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    const bool synced = ::fsync(fd) == 0;
    const auto err = last_error();
    ::close(fd);
    if (!synced) return std::unexpected(err);
    f.synced = covered;
    return {};
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    std::string out;
    out.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) {
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 15];
    }
    return out;
}

std::string cache_file_name(std::string_view sha, std::string_view ext) {
    return std::string(sha.substr(0, 16)) + "." + cache_extension(ext);
}

std::expected<void, std::error_code> write_file_atomic(const fs::path& path, std::string_view bytes, StageTimes* times) {
    const bool on = times && times->on;
    std::error_code ec;
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path(), ec);
        if (ec) return std::unexpected(ec);
    }
    fs::path tmp = path;
    tmp.replace_extension(random_hex32() + ".part");
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(last_error());
    // A write cut short (a full disk) must not leave its .part behind: each
    // one stayed until the next start, filling the disk further meanwhile.
    auto fail = [&](bool open) -> std::expected<void, std::error_code> {
        auto err = last_error();
        if (open) ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(err);
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto n = failpoint::failed(failpoint::cache_write) ? -1 : ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(true);
        }
        done += static_cast<std::size_t>(n);
    }
    if (on) times->written = stage_now();
    // Durable before it gets its final name: a crash leaves a .part, never a short image.
    if (failpoint::failed(failpoint::cache_fsync) || ::fsync(fd) != 0) return fail(true);
    if (::close(fd) != 0) return fail(false);
    if (on) times->file_synced = stage_now();
    if (!failpoint::failed(failpoint::cache_rename, ec)) fs::rename(tmp, path, ec);
    if (!ec) {
        auto synced = sync_folder_of(path);
        if (on) times->folder_synced = stage_now();
        return synced;
    }
    const bool there = exists_quietly(path);
    std::error_code ignored;
    fs::remove(tmp, ignored);
    if (there) return {};
    return std::unexpected(ec);
}

std::optional<fs::path> find_cached_file(const fs::path& cache_dir, std::string_view recorded) {
    const fs::path rec{std::string(recorded)};
    if (rec.has_filename()) {
        auto p = cache_dir / rec.filename();
        if (exists_quietly(p)) return p;
    }
    const fs::path second = rec.is_absolute() ? rec : core::resolve_path(rec.string());
    if (exists_quietly(second)) return second;
    return std::nullopt;
}

}  // namespace gf::curator
