/*
 * Names image files by the SHA-256 of their content, writes them atomically and finds them again
 * from a recorded path. write_file_atomic makes the new name durable itself, while
 * write_file_named leaves that to sync_cache_folder, where writers into one folder share a sync.
 * Each of them takes a ticket in the folder's FolderSyncs, and the one that finds no sync running
 * spawns run_folder_syncs, which syncs on the blocking pool and answers through oneshot channels
 * until nobody waits. A file must have its final name before sync_cache_folder is awaited, as a
 * ticket only vouches for names made before it.
 */
#include "curator/pipeline/cache_file.hpp"

#include "core/cache_write.hpp"
#include "core/paths.hpp"
#include "curator/pipeline/keep_reject.hpp"
#include "gf/async/blocking.hpp"
#include "gf/async/oneshot.hpp"
#include "gf/base/atomic_file.hpp"
#include "gf/base/unique_fd.hpp"

#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace gf::curator {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr char kHex[] = "0123456789abcdef";

// An error while looking, such as a folder that may not be searched, reads as "not there" instead
// of throwing.
bool exists_quietly(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec) && !ec;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    std::string out;
    out.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) {
        // High half of the byte first, so 0xa7 gives "a7".
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 15];
    }
    return out;
}

std::string cache_file_name(std::string_view sha, std::string_view ext) {
    return std::string(sha.substr(0, 16)) + "." + cache_extension(ext);
}

namespace {

// An empty function when timing is off. Otherwise the callback keeps the bare pointer, so `times`
// must outlive the write.
std::function<void(base::AtomicStep)> stamps_of(StageTimes* times) {
    if (!times || !times->on) return {};
    return [times](base::AtomicStep step) {
        if (step == base::AtomicStep::write) times->written = stage_now();
        if (step == base::AtomicStep::file_sync) times->file_synced = stage_now();
        if (step == base::AtomicStep::folder_sync) times->folder_synced = stage_now();
    };
}

// The syncs of one folder: names made (tickets handed out), names covered
// by a finished sync, and the writers waiting for theirs. One sync runs at a
// time and covers every name made before it began.
struct FolderSyncs {
    using Outcome = std::expected<void, std::error_code>;
    struct Waiting {
        std::uint64_t ticket;
        async::OneshotSender<Outcome> done;
    };
    std::mutex mu;
    std::uint64_t named = 0;     // guarded by mu
    bool running = false;        // guarded by mu
    std::vector<Waiting> waiting;  // guarded by mu
};

// Never destroyed, as syncs may still be under way at exit.
FolderSyncs& folder_syncs(const fs::path& folder) {
    static auto* mu = new std::mutex;
    static auto* all = new std::map<std::string, std::unique_ptr<FolderSyncs>>;
    std::lock_guard lock(*mu);
    // Entries are never erased and sit behind a unique_ptr, so the returned reference stays valid
    // after the lock is released and while the map grows. The key is the path's text: two
    // spellings of one folder get separate syncs.
    auto& f = (*all)[folder.string()];
    if (!f) f = std::make_unique<FolderSyncs>();
    return *f;
}

int fsync_folder(const fs::path& folder) {
    base::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return errno;
    return ::fsync(fd.get()) == 0 ? 0 : errno;
}

// Syncs until nobody waits; each waiter is told by the first sync that began
// after its name was made.
asio::awaitable<void> run_folder_syncs(fs::path folder, FolderSyncs* f) {
    // Dropped before its turn (its loop went away): the waiters hear so, and
    // the next writer starts over.
    struct Over {
        FolderSyncs* f;
        bool done = false;
        ~Over() {
            if (done) return;
            std::vector<FolderSyncs::Waiting> dropped;
            // Declared after `dropped`, so the mutex is released before the senders are destroyed
            // and their receivers wake.
            std::lock_guard lock(f->mu);
            dropped.swap(f->waiting);
            f->running = false;
        }
    } over{f};
    for (;;) {
        std::uint64_t covered;
        {
            std::lock_guard lock(f->mu);
            // Read before the sync starts: a name made while it runs may not be covered by it.
            // With tickets 1 and 2 out, `covered` is 2; a writer that takes 3 during the sync
            // stays in the list for the next round.
            covered = f->named;
        }
        auto sync = async::run_blocking([&folder] { return fsync_folder(folder); });
        auto synced = co_await std::move(sync);
        // A pool task that failed to run is reported to the waiters as EIO.
        const int err = synced ? *synced : EIO;
        std::vector<FolderSyncs::Waiting> told;
        {
            std::lock_guard lock(f->mu);
            std::erase_if(f->waiting, [&](FolderSyncs::Waiting& w) {
                if (w.ticket > covered) return false;
                told.push_back(std::move(w));
                return true;
            });
            // The empty list and `running` are settled under one lock. Were they apart, a writer
            // could join in between, see a sync running, start none and wait for ever.
            if (f->waiting.empty()) {
                f->running = false;
                over.done = true;
            }
        }
        // Sent after the lock is released, so a woken writer can take the mutex again at once.
        for (auto& w : told) {
            FolderSyncs::Outcome outcome;
            if (err != 0) outcome = std::unexpected(std::error_code(err, std::generic_category()));
            w.done.send(outcome);
        }
        if (over.done) co_return;
    }
}

}  // namespace

std::expected<void, std::error_code> write_file_atomic(const fs::path& path, std::string_view bytes, StageTimes* times) {
    return core::write_cache_file(path, bytes, stamps_of(times));
}

std::expected<void, std::error_code> write_file_named(const fs::path& path, std::string_view bytes, StageTimes* times) {
    return core::write_cache_file(path, bytes, stamps_of(times), base::FolderSync::none);
}

asio::awaitable<std::expected<void, std::error_code>> sync_cache_folder(fs::path file) {
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    auto& f = folder_syncs(folder);
    auto [done, outcome] = async::oneshot<FolderSyncs::Outcome>();
    bool start = false;
    {
        std::lock_guard lock(f.mu);
        // Ticket and list entry are made under one lock, so a sync that counts the ticket also
        // finds its waiter.
        f.waiting.push_back(FolderSyncs::Waiting{++f.named, std::move(done)});
        // True only for the writer that turned `running` from false to true; the others rely on
        // the loop already started.
        start = !std::exchange(f.running, true);
    }
    if (start) {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, run_folder_syncs(folder, &f), asio::detached);
    }
    auto wait = outcome.receive();
    auto got = co_await std::move(wait);
    // The sender was destroyed without an answer, as when the sync loop is dropped before its
    // turn.
    if (!got) co_return std::unexpected(std::error_code(ECANCELED, std::generic_category()));
    co_return std::move(*got);
}

std::optional<fs::path> find_cached_file(const fs::path& cache_dir, std::string_view recorded) {
    const fs::path rec{std::string(recorded)};
    // The bare name is tried first, so a record still resolves after the cache folder has moved:
    // "/old/cache/ab.jpg" is looked for as "ab.jpg" in `cache_dir`.
    if (rec.has_filename()) {
        auto p = cache_dir / rec.filename();
        if (exists_quietly(p)) return p;
    }
    const fs::path second = rec.is_absolute() ? rec : core::resolve_path(rec.string());
    if (exists_quietly(second)) return second;
    return std::nullopt;
}

}  // namespace gf::curator
