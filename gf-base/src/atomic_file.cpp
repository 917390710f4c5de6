#include "gf/base/atomic_file.hpp"

#include "gf/base/own_file.hpp"
#include "gf/base/unique_fd.hpp"
#include "gf/base/write_all.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>

namespace gf::base {

namespace fs = std::filesystem;

std::string_view step_name(AtomicStep step) {
    switch (step) {
        case AtomicStep::prepare: return "prepare";
        case AtomicStep::open: return "create";
        case AtomicStep::write: return "write";
        case AtomicStep::file_sync: return "fsync";
        case AtomicStep::close: return "close";
        case AtomicStep::rename: return "rename";
        case AtomicStep::folder_sync: return "folder fsync";
    }
    return "write";
}

namespace {

std::string random_hex32() {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 2; ++i) {
        std::uint64_t v = gen();
        for (int k = 0; k < 16; ++k, v >>= 4) out.push_back(hex[v & 15]);
    }
    return out;
}

fs::path temp_sibling(const fs::path& path, TempName kind) {
    if (kind == TempName::part) {
        fs::path tmp = path;
        tmp.replace_extension(random_hex32() + ".part");
        return tmp;
    }
    static std::atomic<unsigned> counter{0};
    auto name = "." + path.filename().string() + "." + std::to_string(::getpid()) + "." +
                std::to_string(counter.fetch_add(1)) + ".tmp";
    return path.parent_path() / name;
}

std::expected<fs::path, int> link_target(fs::path path) {
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        const auto st = fs::symlink_status(path, ec);
        if (ec || !fs::is_symlink(st)) return path;
        auto next = fs::read_symlink(path, ec);
        if (ec) return std::unexpected(ec.value());
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return std::unexpected(ELOOP);
}

struct SharedSync {
    std::atomic<std::uint64_t> renamed{0};
    std::mutex mu;  // held across the sync
    std::uint64_t synced = 0;
};

SharedSync& shared_sync(const fs::path& folder) {
    static std::mutex mu;
    static std::map<std::string, std::unique_ptr<SharedSync>> folders;
    std::lock_guard lock(mu);
    auto& f = folders[folder.string()];
    if (!f) f = std::make_unique<SharedSync>();
    return *f;
}

// The mode, the write and the data's sync on the new file, each with its
// injected fault: the failing step and its errno, or nothing.
struct StepFailure {
    AtomicStep step;
    int code;
};
std::optional<StepFailure> fill(int fd, std::string_view bytes, const AtomicWriteOptions& opt) {
    auto injected = [&](AtomicStep step) { return opt.fault ? opt.fault(step) : 0; };
    if (opt.exact_mode && ::fchmod(fd, *opt.exact_mode & 07777) != 0) return StepFailure{AtomicStep::open, errno};
    int err = injected(AtomicStep::write);
    if (err == 0) err = write_all(fd, bytes);
    if (err != 0) return StepFailure{AtomicStep::write, err};
    if (opt.done) opt.done(AtomicStep::write);
    if (opt.file_sync) {
        // Durable before it gets its name: a crash never leaves a short file under it.
        err = injected(AtomicStep::file_sync);
        if (err == 0 && ::fsync(fd) != 0) err = errno;
        if (err != 0) return StepFailure{AtomicStep::file_sync, err};
    }
    return std::nullopt;
}

// The outcome of an unnamed write: done, failed, or not possible here (the
// name is taken, or the file system has no unnamed files), when nothing was
// changed and the sibling's way is taken.
struct Unnamed {
    bool fall_back = false;
    std::expected<void, AtomicWriteError> result;
};

// Errors of open(O_TMPFILE) that mean the file system or kernel has none.
bool no_unnamed_files(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL || err == ENOENT; }

Unnamed write_unnamed(const fs::path& path, std::string_view bytes, const AtomicWriteOptions& opt) {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    auto fall_back = [] { return Unnamed{true, {}}; };
    auto failed = [](AtomicStep step, int code) { return Unnamed{false, std::unexpected(AtomicWriteError{step, code, {}})}; };
    auto injected = [&](AtomicStep step) { return opt.fault ? opt.fault(step) : 0; };
    auto done = [&](AtomicStep step) {
        if (opt.done) opt.done(step);
    };
    UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, opt.exact_mode.value_or(0644) & 0777));
    if (!fd) return no_unnamed_files(errno) ? fall_back() : failed(AtomicStep::open, errno);
    // Whatever fails from here on, closing the descriptor frees the file.
    if (auto failure = fill(fd.get(), bytes, opt)) return failed(failure->step, failure->code);
    done(AtomicStep::file_sync);
    int err = injected(AtomicStep::rename);
    if (err != 0) return failed(AtomicStep::rename, err);
    // Linked by its descriptor's name under /proc, which needs no privilege
    // (linking by the descriptor itself does).
    const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        err = errno;
        // A taken name is replaced the sibling's way; no /proc is the same.
        if (err == EEXIST || err == ENOENT) return fall_back();
        return failed(AtomicStep::rename, err);
    }
    if (int closed = fd.close(); closed != 0) return failed(AtomicStep::close, closed);
    if (opt.folder_sync == FolderSync::none) return Unnamed{};
    if (int synced = sync_folder_of(path); synced != 0) return failed(AtomicStep::folder_sync, synced);
    done(AtomicStep::folder_sync);
    return Unnamed{};
}

}  // namespace

int sync_folder_of(const fs::path& path) {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    auto& f = shared_sync(folder);
    const std::uint64_t ticket = f.renamed.fetch_add(1) + 1;
    std::lock_guard lock(f.mu);
    if (f.synced >= ticket) return 0;
    const std::uint64_t covered = f.renamed.load();
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return errno;
    if (::fsync(fd.get()) != 0) return errno;
    f.synced = covered;
    return 0;
}

std::expected<void, AtomicWriteError> write_file_atomic(const fs::path& name, std::string_view bytes,
                                                        const AtomicWriteOptions& opt) {
    auto fail_before = [](AtomicStep step, int code) { return std::unexpected(AtomicWriteError{step, code, {}}); };
    fs::path path = name;
    if (opt.follow_links) {
        auto resolved = link_target(name);
        if (!resolved) return fail_before(AtomicStep::prepare, resolved.error());
        path = std::move(*resolved);
    }
    if (opt.create_folders && path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return fail_before(AtomicStep::prepare, ec.value());
    }
    if (opt.unnamed_while_written) {
        auto unnamed = write_unnamed(path, bytes, opt);
        if (!unnamed.fall_back) return unnamed.result;
    }
    const fs::path tmp = temp_sibling(path, opt.temp_name);
    // A stale sibling of the same name (an earlier process of this pid) or a
    // link planted there is replaced, never written through.
    auto created = create_fresh_file(tmp, O_WRONLY, opt.exact_mode.value_or(0644) & 0777);
    if (!created) return fail_before(AtomicStep::open, created.error());
    UniqueFd fd = std::move(*created);
    // A write cut short (a full disk) must not leave its sibling behind.
    auto fail = [&](AtomicStep step, int code) {
        fd.reset();
        ::unlink(tmp.c_str());
        return std::unexpected(AtomicWriteError{step, code, tmp});
    };
    auto injected = [&](AtomicStep step) { return opt.fault ? opt.fault(step) : 0; };
    auto done = [&](AtomicStep step) {
        if (opt.done) opt.done(step);
    };
    // A crash before the rename leaves the sibling, never a short file.
    if (auto failure = fill(fd.get(), bytes, opt)) return fail(failure->step, failure->code);
    if (int closed = fd.close(); closed != 0) return fail(AtomicStep::close, closed);
    done(AtomicStep::file_sync);
    int err = injected(AtomicStep::rename);
    if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) return fail(AtomicStep::rename, err);
    if (opt.folder_sync == FolderSync::none) return {};
    if (int synced = sync_folder_of(path); synced != 0)
        return std::unexpected(AtomicWriteError{AtomicStep::folder_sync, synced, {}});
    done(AtomicStep::folder_sync);
    return {};
}

}  // namespace gf::base
