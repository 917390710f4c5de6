// Label store at 1,000,000 and 5,000,000 lines: undoing a one-file batch and
// taking in 1,000 lines another program appended, against a plain read of
// the same file, and the resident memory over 20 of each, run on a few
// long-lived threads as the blocking pool runs them.
#include "support/child_procs.hpp"
#include "gf/log/install.hpp"
#include "labels/label_actions.hpp"
#include "labels/label_store.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using gf::labels::LabelStore;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Each task on the next of four threads that live for the whole run.
class Pool {
public:
    // The threads start in the body, when all members are initialised: loop reads stop_, which is
    // declared after threads_.
    Pool() {
        for (int i = 0; i < 4; ++i) threads_.emplace_back([this, i] { loop(i); });
    }
    // stop_ is set under the mutex so that a worker between its check and its wait cannot miss the
    // wake-up.
    ~Pool() {
        {
            std::lock_guard l(m_);
            stop_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_) t.join();
    }
    // Blocks until the job is done, so jobs may capture the caller's locals by reference.
    // Successive calls go to threads 0, 1, 2, 3 and 0 again, which spreads the allocations over
    // several threads as a real pool would.
    void run(const std::function<void()>& fn) {
        std::unique_lock l(m_);
        int slot = next_++ % 4;
        jobs_[slot].push(fn);
        ++pending_;
        // The four workers share one condition variable, so waking just one could pick a thread
        // whose queue is empty.
        cv_.notify_all();
        done_.wait(l, [&] { return pending_ == 0; });
    }

private:
    void loop(int i) {
        std::unique_lock l(m_);
        for (;;) {
            cv_.wait(l, [&] { return stop_ || !jobs_[i].empty(); });
            if (stop_) return;
            auto fn = std::move(jobs_[i].front());
            jobs_[i].pop();
            // The job runs without the lock, which is taken again before pending_ changes. An
            // exception leaving fn would end the process, as nothing here catches it.
            l.unlock();
            fn();
            l.lock();
            --pending_;
            done_.notify_all();
        }
    }
    std::mutex m_;
    std::condition_variable cv_, done_;
    std::queue<std::function<void()>> jobs_[4];
    std::vector<std::thread> threads_;
    int next_ = 0, pending_ = 0;
    bool stop_ = false;
};

// Fills from the right, four bits at a time, and keeps leading zeros: 0xabc00000 becomes
// 00000000abc00000.
std::string hex_id(std::uint64_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s(16, '0');
    for (int i = 15; i >= 0; --i, n >>= 4) s[static_cast<std::size_t>(i)] = digits[n & 15];
    return s;
}

void put_number(std::string& out, std::uint64_t n) {
    // A 64-bit number has at most 20 digits, so to_chars cannot run out of room. It writes no
    // terminator, hence the append up to r.ptr.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
}

// `lines` lines over lines/5 files, in batches of 1 to 1,000 lines; every
// 97th batch is a single line, and the ids of a few of those are kept for
// undoing later.
void generate(const std::filesystem::path& path, std::uint64_t lines, std::vector<std::string>& single_batches) {
    const char* values[] = {"petrified", "partial", "normal"};
    const std::uint64_t sizes[] = {1, 3, 10, 40, 200, 1000};
    const std::uint64_t files = lines / 5;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::string text;
    // Text is flushed once it passes 64 MiB, checked after each batch. The spare 6 MiB holds the
    // largest batch, 1,000 lines of a little over 100 bytes, so the buffer does not grow.
    text.reserve(70 << 20);
    std::uint64_t line = 0, batch = 0;
    while (line < lines) {
        // The table also gives size 1 whenever batch is a multiple of 6, so single-line batches
        // are more frequent than the 97 alone would make them.
        std::uint64_t n = batch % 97 == 0 ? 1 : sizes[batch % 6];
        // Multiplying by an odd constant modulo 2^64 is one-to-one, so no two batches get the same
        // id.
        std::string id = hex_id(0x9e3779b97f4a7c15ull * (batch + 1));
        if (n == 1 && single_batches.size() < 64) single_batches.push_back(id);
        for (std::uint64_t k = 0; k < n && line < lines; ++k, ++line) {
            text += "{\"file\":\"img_";
            // The multiplier shares no factor with 200,000 or 1,000,000, the file counts of the
            // two default sizes. Any run of that many consecutive lines therefore names each file
            // once, and a file's five lines lie far apart.
            put_number(text, (line * 2654435761u) % files);
            text += ".png\",\"label\":\"";
            text += values[(line + batch) % 3];
            text += "\",\"ts\":";
            put_number(text, 1'700'000'000 + batch);
            text += ",\"batch\":\"";
            text += id;
            text += "\",\"source\":\"bulk\"}\n";
        }
        ++batch;
        if (text.size() > (64 << 20)) {
            if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
            text.clear();
        }
    }
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    // On the disk before anything is timed: the first flush of a label write
    // would otherwise carry the whole file's.
    ::fsync(fd);
    ::close(fd);
}

// Counting the line feeds makes the loop touch every byte, as any reader of the file must.
double plain_read_ms(const std::filesystem::path& path) {
    auto t = Clock::now();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> buf(1 << 20);
    std::size_t lf = 0;
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;)
        lf += static_cast<std::size_t>(std::count(buf.data(), buf.data() + n, '\n'));
    ::close(fd);
    if (lf == 0) std::abort();
    return ms_since(t);
}

// What another program does: 1,000 lines in one write.
void outside_append(const std::filesystem::path& path, int round) {
    std::string text;
    for (int i = 0; i < 1000; ++i) {
        text += "{\"file\":\"outside_" + std::to_string(round) + "_" + std::to_string(i) +
                ".png\",\"label\":\"normal\",\"ts\":1800000000,\"batch\":\"" + hex_id(0xabc00000ull + round) +
                "\",\"source\":\"script\"}\n";
    }
    // O_APPEND puts the lines after whatever the store has written by then. The file names start
    // with outside_, so they never meet the generated img_ ones.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    ::close(fd);
}

struct Figures {
    double p50 = 0, max = 0;
};
// Needs at least one value. With the 21 samples taken here, index 10 is the true median.
Figures figures(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.back()};
}

void run(std::uint64_t lines) {
    gf::test::TempDir dir("gf-bench-labels-follow");
    auto path = dir / "labels.jsonl";
    std::vector<std::string> singles;
    auto t = Clock::now();
    generate(path, lines, singles);
    std::printf("-- %llu lines, %.0f MiB, generated in %.1f s\n", static_cast<unsigned long long>(lines),
                std::filesystem::file_size(path) / 1048576.0, ms_since(t) / 1000);

    Pool pool;
    std::shared_ptr<LabelStore> store;
    double load_ms = 0;
    pool.run([&] {
        auto t0 = Clock::now();
        auto s = gf::labels::load_label_store(path);
        load_ms = ms_since(t0);
        if (!s) std::abort();
        store = *s;
    });
    const double read_ms = plain_read_ms(path);
    std::printf("anchor: plain read of the file %.0f ms; start-up load %.0f ms (%.1fx)\n", read_ms, load_ms,
                load_ms / read_ms);

    // Filled on the pool's threads without a lock of their own, which holds because Pool::run
    // returns only after the job has finished.
    std::vector<double> undo_ms, append_ms;
    auto undo_one = [&](const std::string& id) {
        pool.run([&] {
            auto t0 = Clock::now();
            auto r = gf::labels::revert_batch(*store, id);
            undo_ms.push_back(ms_since(t0));
            // An undo that fails or yields nothing stops the run, so it cannot pass for a fast
            // one.
            if (!r || !*r) std::abort();
        });
    };
    auto take_append = [&](int round) {
        // The append is made outside the timer; what is timed is the snapshot call that follows
        // it.
        outside_append(path, round);
        pool.run([&] {
            auto t0 = Clock::now();
            auto snap = gf::labels::labels_snapshot(*store);
            append_ms.push_back(ms_since(t0));
            if (!snap) std::abort();
        });
    };
    undo_one(singles.at(0));
    take_append(0);
    // Read after one undo and one append, so that what their first use allocates is in the
    // baseline and only growth from repetition shows.
    const long rss_first = gf::test::status_kb(::getpid(), "VmRSS");
    for (int i = 1; i <= 20; ++i) {
        // A different batch each round, since one already undone would leave nothing to do. The
        // file must hold at least 21 single-line batches, or at() throws.
        undo_one(singles.at(static_cast<std::size_t>(i)));
        take_append(i);
    }
    const long rss_last = gf::test::status_kb(::getpid(), "VmRSS");
    auto u = figures(undo_ms), a = figures(append_ms);
    std::printf("one-file undo: p50 %.2f ms, max %.2f ms over 21 (%.4fx the plain read; target <= 50 ms)\n", u.p50,
                u.max, u.p50 / read_ms);
    std::printf("1,000-line outside append taken in: p50 %.2f ms, max %.2f ms over 21 (%.4fx the plain read; "
                "target <= 50 ms)\n",
                a.p50, a.max, a.p50 / read_ms);
    std::printf("resident memory: %.0f MiB after the first undo and append, %.0f MiB after 20 more of each "
                "(%+.1f %%; target <= +10 %%)\n",
                rss_first / 1024.0, rss_last / 1024.0, 100.0 * (rss_last - rss_first) / rss_first);

    // The index still equals a fresh load of the file.
    std::shared_ptr<LabelStore> fresh;
    // The second store is built only from the file, so comparing the two shows whether 21 undos
    // and 21 appends, taken in step by step, left the same index as reading it all at once.
    pool.run([&] { fresh = *gf::labels::load_label_store(path); });
    auto x = gf::labels::labels_snapshot(*store);
    auto y = gf::labels::labels_snapshot(*fresh);
    std::printf("index equals a fresh load: %s\n", (*x)->to_plain() == (*y)->to_plain() ? "yes" : "NO");
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("(the machine may be loaded by other work: compare the ratios, not the times)\n");
    // The store logs every load; the figures are what this prints.
    gf::log::install({*gf::log::parse_filter("warn"), false});
    std::vector<std::uint64_t> sizes = {1'000'000, 5'000'000};
    // A line count given as the first argument replaces both default sizes.
    if (argc > 1) sizes = {std::stoull(argv[1])};
    for (auto n : sizes) run(n);
    return 0;
}
