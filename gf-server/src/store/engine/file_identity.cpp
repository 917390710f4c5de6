#include "store/engine/file_identity.hpp"

#include "gf/log/log.hpp"
#include "store/engine/wal_writes.hpp"

#include <sqlite3.h>

#include <chrono>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gf::store::engine {

std::optional<FileIdentity::Id> FileIdentity::id_of(const std::string& path, std::uint64_t* size) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    if (size) *size = static_cast<std::uint64_t>(st.st_size);
    return Id{st.st_dev, st.st_ino};
}

namespace {

bool same(const std::optional<FileIdentity::Id>& a, dev_t dev, ino_t ino) {
    return a && a->dev == dev && a->ino == ino;
}

// The writer's log file, when it has one open.
sqlite3_file* log_file(sqlite3* writer) {
    sqlite3_file* f = nullptr;
    if (sqlite3_file_control(writer, "main", SQLITE_FCNTL_JOURNAL_POINTER, &f) != SQLITE_OK) return nullptr;
    return f && f->pMethods ? f : nullptr;
}

}  // namespace

bool FileIdentity::adopt(sqlite3* writer) {
    if (name_.empty()) return true;
    int moved = 0;
    sqlite3_file_control(writer, "main", SQLITE_FCNTL_HAS_MOVED, &moved);
    const auto db = id_of(name_);
    if (moved || !db) {
        stop(name_ + " was replaced or removed by another program while the catalog was being opened", false);
        return false;
    }
    db_ = *db;
    shm_faults_ = shm_faults_seen();
    if (auto shm = id_of(name_ + "-shm", &shm_size_)) shm_ = *shm;
    adopted_ = true;
    return true;
}

FileIdentity::~FileIdentity() {
    if (log_fd_ >= 0) ::close(log_fd_);
    if (shm_fd_ >= 0) ::close(shm_fd_);
}

std::optional<std::string> FileIdentity::log_cut(dev_t dev, ino_t ino, off_t size) {
    auto open_same = [&](int& fd, const std::string& path, dev_t want_dev, ino_t want_ino) {
        if (fd >= 0) return true;
        const int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (f < 0) return false;
        struct stat st {};
        if (::fstat(f, &st) != 0 || st.st_dev != want_dev || st.st_ino != want_ino) {
            ::close(f);
            return false;
        }
        fd = f;
        return true;
    };
    if (!open_same(log_fd_, name_ + "-wal", dev, ino) || !open_same(shm_fd_, name_ + "-shm", shm_.dev, shm_.ino))
        return std::nullopt;
    // How long the log must be: the index's header says how many frames it
    // holds (SQLite writes it twice; copies that differ are mid-commit and
    // are looked at next time). Another SQLite connection that cuts the log
    // resets that count first, so only another kind of program is caught.
    unsigned char hdr[96];
    if (::pread(shm_fd_, hdr, sizeof hdr, 0) != static_cast<ssize_t>(sizeof hdr)) return std::nullopt;
    if (std::memcmp(hdr, hdr + 48, 48) != 0 || hdr[12] == 0) return std::nullopt;
    std::uint16_t sz = 0;
    std::uint32_t frames = 0;
    std::memcpy(&sz, hdr + 14, sizeof sz);
    std::memcpy(&frames, hdr + 16, sizeof frames);
    if (frames == 0) return std::nullopt;
    const std::uint64_t page = sz == 1 ? 65536u : sz;
    const auto needed = static_cast<off_t>(32 + std::uint64_t{frames} * (page + 24));
    if (size < needed)
        return std::to_string(size) + " bytes where its " + std::to_string(frames) + " frames need " +
               std::to_string(needed);
    // The log is written from its start on, without gaps. A log cut to
    // nothing lacks its start at once; a search for any gap reads the file
    // system's map (and page cache) of the whole log, so it is made at most
    // once a second.
    const off_t data = ::lseek(log_fd_, 0, SEEK_DATA);
    if (data > 0 && data < needed) return "a gap from byte 0 on";
    const auto now = std::chrono::steady_clock::now();
    if (now - last_gap_search_ >= std::chrono::seconds(1)) {
        last_gap_search_ = now;
        const off_t hole = ::lseek(log_fd_, 0, SEEK_HOLE);
        if (hole >= 0 && hole < needed) return "a gap from byte " + std::to_string(hole) + " on";
    }
    return std::nullopt;
}

std::optional<std::string> FileIdentity::check(sqlite3* writer) {
    if (name_.empty() || !adopted_) return damage();
    if (stopped_) return damage();
    const std::string shm_path = name_ + "-shm";
    if (shm_faults_seen() != shm_faults_) {
        stop(shm_path + " was truncated by another program", true);
        return damage();
    }
    // The writer's file is the one it adopted: the file at the path is the
    // same one (SQLite's own check of that is one more stat).
    if (!same(id_of(name_), db_.dev, db_.ino)) {
        stop(name_ + " is no longer the file this program opened: another program replaced or removed it", false);
        return damage();
    }
    dev_t dev = 0;
    ino_t ino = 0;
    if (auto* wal = log_file(writer); wal && wal_file_id(wal, &dev, &ino)) {
        const std::string wal_path = name_ + "-wal";
        std::uint64_t wal_size = 0;
        if (!same(id_of(wal_path, &wal_size), dev, ino)) {
            stop(wal_path + " was removed or replaced by another program", true);
            return damage();
        }
        if (auto cut = log_cut(dev, ino, static_cast<off_t>(wal_size))) {
            stop(wal_path + " was truncated by another program (" + *cut + ")", true);
            return damage();
        }
    }
    std::uint64_t shm_size = 0;
    const auto shm = id_of(shm_path, &shm_size);
    if (shm_.ino != 0) {
        if (!same(shm, shm_.dev, shm_.ino)) {
            stop(shm_path + " was removed or replaced by another program", true);
            return damage();
        }
        if (shm_size < shm_size_) {
            stop(shm_path + " was truncated by another program", true);
            return damage();
        }
    } else if (shm) {
        shm_ = *shm;  // made after the open
    }
    shm_size_ = std::max(shm_size_, shm_size);
    return std::nullopt;
}

bool FileIdentity::path_is_ours() const {
    if (name_.empty()) return true;
    if (stopped_ || !adopted_ || shm_faults_seen() != shm_faults_) return false;
    return same(id_of(name_), db_.dev, db_.ino);
}

std::optional<std::string> FileIdentity::damage() const {
    if (!stopped_) return std::nullopt;
    std::lock_guard lock(mutex_);
    return why_;
}

void FileIdentity::stop(std::string why, bool log_files) {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        why_ = std::move(why);
        log_damaged_ = log_files;
        stopped_ = true;
    }
    log::error("Gleanfold::store", "the catalog stopped writing", {{"file", name_}, {"error", *damage()}});
}

// --- the shared-memory index's bus errors ---

namespace {

std::atomic<std::uint64_t> shm_faults{0};
struct sigaction previous_bus {};

// Async-signal-safe: whether `addr` lies in a mapping of a file whose name
// ends in "-shm", read from /proc/self/maps with plain system calls.
bool in_shm_mapping(std::uintptr_t addr) {
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    char line[512];
    std::size_t len = 0;
    bool found = false;
    auto judge = [&] {
        line[len] = '\0';
        std::uintptr_t lo = 0;
        std::uintptr_t hi = 0;
        const char* p = line;
        auto hex = [&](std::uintptr_t& v) {
            for (; *p; ++p) {
                const char c = *p;
                int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
                if (d < 0) break;
                v = v * 16 + static_cast<std::uintptr_t>(d);
            }
        };
        hex(lo);
        if (*p != '-') return;
        ++p;
        hex(hi);
        if (addr < lo || addr >= hi) return;
        std::size_t n = len;
        while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\n')) --n;
        found = n >= 4 && std::memcmp(line + n - 4, "-shm", 4) == 0;
    };
    for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got <= 0) break;
        for (ssize_t i = 0; i < got; ++i) {
            if (buf[i] == '\n') {
                judge();
                len = 0;
                if (found) break;
            } else if (len + 1 < sizeof line) {
                line[len++] = buf[i];
            }
        }
        if (found) break;
    }
    ::close(fd);
    return found;
}

void on_bus_error(int sig, siginfo_t* info, void* context) {
    const auto addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
    if (info->si_code == BUS_ADRERR && in_shm_mapping(addr)) {
        const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        void* at = reinterpret_cast<void*>(addr & ~(page - 1));
        if (::mmap(at, page, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) != MAP_FAILED) {
            shm_faults.fetch_add(1);
            return;  // the touch is made again, on the zeros
        }
    }
    if (previous_bus.sa_flags & SA_SIGINFO) {
        if (previous_bus.sa_sigaction) return previous_bus.sa_sigaction(sig, info, context);
    } else if (previous_bus.sa_handler != SIG_DFL && previous_bus.sa_handler != SIG_IGN) {
        return previous_bus.sa_handler(sig);
    }
    // Not ours: the touch is made again and ends the process as it would have.
    ::signal(SIGBUS, SIG_DFL);
}

}  // namespace

void guard_shm_faults() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_sigaction = on_bus_error;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGBUS, &sa, &previous_bus);
    });
}

std::uint64_t shm_faults_seen() { return shm_faults.load(); }

}  // namespace gf::store::engine
