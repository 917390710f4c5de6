#include "store/engine/wal_writes.hpp"

#include "core/failpoint.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gf::store::engine {
namespace {

// SQLite writes each frame of the write-ahead log as two writes, its 24-byte
// header and then the page right behind it, and a commit as one frame per
// page it changed: some thirty system calls per registered item, each with
// the file system's per-call work. Here the frames of a transaction are
// gathered while they arrive in order and go out as one write once the
// commit frame's page has arrived, before SQLite goes on to publish the
// commit in the log's index; so a commit is in the file, as before, when
// its statement returns. Any other call on the file (a read, a sync, a
// write elsewhere, a rewritten frame) sends what is gathered first.
constexpr int frame_header = 24;
// Sent once this much is gathered: a batch of many writers is still only a
// few writes.
constexpr int most_held = 1 << 20;

struct WalFile {
    sqlite3_file base;
    sqlite3_file* real;
    sqlite3_int64 held_at;
    int held;  // bytes gathered from held_at on, 0 when none
    bool commit_due;  // the last header gathered is a commit frame's
    unsigned char* gathered;
    int gathered_size;
    // A send that failed where the call could not return it (a barrier):
    // the next call that can returns it, so SQLite never takes frames that
    // are not in the file for written.
    int error;
    // The file at its name when it was opened (SQLite keeps no identity of a
    // log file to compare with).
    dev_t dev;
    ino_t ino;
};

sqlite3_vfs* real_vfs = nullptr;
sqlite3_vfs wal_vfs{};
sqlite3_io_methods wal_methods{};

WalFile* of(sqlite3_file* f) { return reinterpret_cast<WalFile*>(f); }

// SQLite's own file layer takes at most this much per write (it keeps only
// the low 17 bits of a larger length).
constexpr int most_per_write = 0x1F000;

// SQLite's code for an injected failure of a log write or sync.
int injected(failpoint::Fault fault, int io_error) {
    switch (fault) {
        case failpoint::Fault::none: return SQLITE_OK;
        case failpoint::Fault::no_space: return SQLITE_FULL;
        case failpoint::Fault::busy: return SQLITE_BUSY;
        case failpoint::Fault::io_error: break;
    }
    return io_error;
}

// The calls that reach the file, each with its injected failure.
int real_write(WalFile* w, const void* buf, int amt, sqlite3_int64 off) {
    if (int rc = injected(failpoint::at(failpoint::catalog_write), SQLITE_IOERR_WRITE); rc != SQLITE_OK) return rc;
    return w->real->pMethods->xWrite(w->real, buf, amt, off);
}

int real_sync(WalFile* w, int flags) {
    if (int rc = injected(failpoint::at(failpoint::catalog_fsync), SQLITE_IOERR_FSYNC); rc != SQLITE_OK) return rc;
    return w->real->pMethods->xSync(w->real, flags);
}

// Hands SQLite a failure of its transaction's log writes. The frames still
// gathered belong to that transaction, which SQLite now rolls back: they are
// dropped, never written later, where a commit frame among them would make
// the log's recovery take a transaction its writers were told had failed.
int failed(WalFile* w, int rc) {
    w->held = 0;
    w->commit_due = false;
    w->error = SQLITE_OK;
    return rc;
}

// Writes what is gathered; on a failure keeps what is not written yet (the
// caller hands the error to SQLite, or keeps it in `error` when it cannot).
int send_held(WalFile* w) {
    if (w->error != SQLITE_OK) return w->error;
    int done = 0;
    while (done < w->held) {
        const int piece = std::min(w->held - done, most_per_write);
        if (int rc = real_write(w, w->gathered + done, piece, w->held_at + done); rc != SQLITE_OK) {
            std::memmove(w->gathered, w->gathered + done, static_cast<std::size_t>(w->held - done));
            w->held -= done;
            w->held_at += done;
            w->error = rc;
            return rc;
        }
        done += piece;
    }
    w->held = 0;
    w->commit_due = false;
    return SQLITE_OK;
}

// Before any other call on the file what is gathered goes out first, and a
// failure (this one's or one kept from before) is this call's result.
// A read, write, sync, size or truncation that fails fails SQLite's
// transaction, so the error is then handed over for good.
int flush(WalFile* w) {
    if (int rc = send_held(w); rc != SQLITE_OK) return failed(w, rc);
    return SQLITE_OK;
}
// The other calls (locks, file controls, the shared memory) have failures
// SQLite may pass over: the error stays for the next call, and the writes
// SQLite makes after it fail too until one of those hands it over.
int pending(WalFile* w) { return send_held(w); }

bool gather(WalFile* w, const void* buf, int amt) {
    const int total = w->held + amt;
    if (total > w->gathered_size) {
        const int size = std::max(total, 2 * w->gathered_size);
        auto* grown = static_cast<unsigned char*>(std::realloc(w->gathered, static_cast<std::size_t>(size)));
        if (!grown) return false;
        w->gathered = grown;
        w->gathered_size = size;
    }
    std::memcpy(w->gathered + w->held, buf, static_cast<std::size_t>(amt));
    w->held = total;
    return true;
}

int wal_close(sqlite3_file* f) {
    auto* w = of(f);
    int rc = flush(w);
    int closed = w->real->pMethods->xClose(w->real);
    std::free(w->gathered);
    w->gathered = nullptr;
    return rc != SQLITE_OK ? rc : closed;
}

int wal_read(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off) {
    auto* w = of(f);
    if (int rc = flush(w); rc != SQLITE_OK) return rc;
    return w->real->pMethods->xRead(w->real, buf, amt, off);
}

int wal_write(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
    auto* w = of(f);
    const bool follows = w->held != 0 && off == w->held_at + w->held && w->error == SQLITE_OK;
    if (!follows) {
        if (int rc = flush(w); rc != SQLITE_OK) return rc;
        // Only a frame starts a gathering; the log's own header goes out
        // at once.
        if (amt != frame_header) {
            if (int rc = real_write(w, buf, amt, off); rc != SQLITE_OK) return failed(w, rc);
            return SQLITE_OK;
        }
        w->held_at = off;
    }
    if (!gather(w, buf, amt)) {
        if (int rc = flush(w); rc != SQLITE_OK) return rc;
        if (int rc = real_write(w, buf, amt, off); rc != SQLITE_OK) return failed(w, rc);
        return SQLITE_OK;
    }
    if (amt == frame_header) {
        // Bytes 4-7 of a frame header: the database size after a commit,
        // zero in every other frame.
        const auto* h = static_cast<const unsigned char*>(buf);
        w->commit_due = (h[4] | h[5] | h[6] | h[7]) != 0;
        return SQLITE_OK;
    }
    if (w->commit_due || w->held >= most_held) return flush(w);
    return SQLITE_OK;
}

int wal_truncate(sqlite3_file* f, sqlite3_int64 size) {
    auto* w = of(f);
    if (int rc = flush(w); rc != SQLITE_OK) return rc;
    return w->real->pMethods->xTruncate(w->real, size);
}

int wal_sync(sqlite3_file* f, int flags) {
    auto* w = of(f);
    if (int rc = flush(w); rc != SQLITE_OK) return rc;
    if (int rc = real_sync(w, flags); rc != SQLITE_OK) return failed(w, rc);
    return SQLITE_OK;
}

int wal_file_size(sqlite3_file* f, sqlite3_int64* size) {
    auto* w = of(f);
    if (int rc = flush(w); rc != SQLITE_OK) return rc;
    return w->real->pMethods->xFileSize(w->real, size);
}

int wal_lock(sqlite3_file* f, int level) {
    auto* w = of(f);
    if (int rc = pending(w); rc != SQLITE_OK) return rc;
    return w->real->pMethods->xLock(w->real, level);
}

int wal_unlock(sqlite3_file* f, int level) {
    auto* w = of(f);
    if (int rc = pending(w); rc != SQLITE_OK) return rc;
    return w->real->pMethods->xUnlock(w->real, level);
}

int wal_check_reserved(sqlite3_file* f, int* out) {
    auto* w = of(f);
    if (int rc = pending(w); rc != SQLITE_OK) return rc;
    return w->real->pMethods->xCheckReservedLock(w->real, out);
}

int wal_file_control(sqlite3_file* f, int op, void* arg) {
    auto* w = of(f);
    if (int rc = pending(w); rc != SQLITE_OK) return rc;
    return w->real->pMethods->xFileControl(w->real, op, arg);
}

int wal_sector_size(sqlite3_file* f) { return of(f)->real->pMethods->xSectorSize(of(f)->real); }

int wal_device_characteristics(sqlite3_file* f) {
    return of(f)->real->pMethods->xDeviceCharacteristics(of(f)->real);
}

int wal_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    auto* w = of(f);
    if (int rc = pending(w); rc != SQLITE_OK) return rc;
    return w->real->pMethods->xShmMap(w->real, page, size, extend, out);
}

int wal_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    auto* w = of(f);
    if (int rc = pending(w); rc != SQLITE_OK) return rc;
    return w->real->pMethods->xShmLock(w->real, offset, n, flags);
}

void wal_shm_barrier(sqlite3_file* f) {
    auto* w = of(f);
    // Cannot return a failure: a send that fails keeps it for the next call.
    pending(w);
    w->real->pMethods->xShmBarrier(w->real);
}

int wal_shm_unmap(sqlite3_file* f, int del) {
    auto* w = of(f);
    if (int rc = pending(w); rc != SQLITE_OK) return rc;
    return w->real->pMethods->xShmUnmap(w->real, del);
}

int wal_fetch(sqlite3_file* f, sqlite3_int64 off, int amt, void** out) {
    auto* w = of(f);
    *out = nullptr;
    if (int rc = pending(w); rc != SQLITE_OK) return rc;
    return w->real->pMethods->xFetch(w->real, off, amt, out);
}

int wal_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) { return of(f)->real->pMethods->xUnfetch(of(f)->real, off, p); }

int vfs_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    // Every other file is the plain one, in the same storage.
    if (!(flags & SQLITE_OPEN_WAL)) return real_vfs->xOpen(real_vfs, name, file, flags, out_flags);
    auto* w = of(file);
    std::memset(w, 0, sizeof(WalFile));
    w->real = reinterpret_cast<sqlite3_file*>(w + 1);
    int rc = real_vfs->xOpen(real_vfs, name, w->real, flags, out_flags);
    if (rc != SQLITE_OK) {
        w->base.pMethods = nullptr;
        return rc;
    }
    // A file opened without methods needs no close.
    if (!w->real->pMethods) return SQLITE_OK;
    if (w->real->pMethods->iVersion < 3) {
        // Not a file this wrapper can stand in for: hand it back unwrapped.
        w->real->pMethods->xClose(w->real);
        return real_vfs->xOpen(real_vfs, name, file, flags, out_flags);
    }
    w->base.pMethods = &wal_methods;
    struct stat st {};
    if (name && ::stat(name, &st) == 0) {
        w->dev = st.st_dev;
        w->ino = st.st_ino;
    }
    return SQLITE_OK;
}

}  // namespace

bool wal_file_id(sqlite3_file* f, dev_t* dev, ino_t* ino) {
    if (!f || f->pMethods != &wal_methods || of(f)->ino == 0) return false;
    *dev = of(f)->dev;
    *ino = of(f)->ino;
    return true;
}

const char* wal_write_vfs() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        real_vfs = sqlite3_vfs_find(nullptr);
        if (!real_vfs) return;
        wal_vfs = *real_vfs;
        wal_vfs.pNext = nullptr;
        wal_vfs.zName = "gleanfold-wal";
        wal_vfs.szOsFile = static_cast<int>(sizeof(WalFile)) + real_vfs->szOsFile;
        if (wal_vfs.szOsFile < real_vfs->szOsFile) return;
        wal_vfs.xOpen = vfs_open;
        wal_methods.iVersion = 3;
        wal_methods.xClose = wal_close;
        wal_methods.xRead = wal_read;
        wal_methods.xWrite = wal_write;
        wal_methods.xTruncate = wal_truncate;
        wal_methods.xSync = wal_sync;
        wal_methods.xFileSize = wal_file_size;
        wal_methods.xLock = wal_lock;
        wal_methods.xUnlock = wal_unlock;
        wal_methods.xCheckReservedLock = wal_check_reserved;
        wal_methods.xFileControl = wal_file_control;
        wal_methods.xSectorSize = wal_sector_size;
        wal_methods.xDeviceCharacteristics = wal_device_characteristics;
        wal_methods.xShmMap = wal_shm_map;
        wal_methods.xShmLock = wal_shm_lock;
        wal_methods.xShmBarrier = wal_shm_barrier;
        wal_methods.xShmUnmap = wal_shm_unmap;
        wal_methods.xFetch = wal_fetch;
        wal_methods.xUnfetch = wal_unfetch;
        ok = sqlite3_vfs_register(&wal_vfs, 0) == SQLITE_OK;
    });
    return ok ? "gleanfold-wal" : nullptr;
}

int open_log_for_writeback(const std::string& log_path) { return ::open(log_path.c_str(), O_RDONLY | O_CLOEXEC); }

void start_log_writeback(int fd) {
#ifdef __linux__
    (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
    (void)fd;
#endif
}

void close_log_for_writeback(int fd) {
    if (fd >= 0) ::close(fd);
}

}  // namespace gf::store::engine
