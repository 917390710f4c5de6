// Peers that try to take a budget every other peer shares, all at once,
// against the whole router served by a child process, so that the memory
// figures are the server's alone: 16 HTTP/1.1 uploads and 8 h2c
// connections of 2 uploads each that send 2 MiB - 1 of a 2 MiB form body at
// full speed and stop; 20 h2c connections that open 100 event streams each
// with one 3.9 KB field in the HPACK table referenced 15 times per request
// (about 60 bytes on the wire, 58 KB decoded); and 2,000 connections that
// each send 63 KiB of a request head without its blank line. Figures: the
// resident memory they add and a normal client's small POST and GET
// latency meanwhile. Then the size of every page, script and style sheet
// in gzip and in brotli against its plain size.
#include "../gf-server/tests/h2/h2_frame_client.hpp"
#include "../gf-server/tests/served_app.hpp"

#include "curator/pipeline/curator.hpp"
#include "handlers/app_state.hpp"
#include "handlers/system/assets.hpp"
#include "http/extract.hpp"
#include "store/catalog.hpp"
#include "support/child_procs.hpp"
#include "support/http_client_test.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <thread>

namespace http = gf::http;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

namespace {

// Together with the h2c uploads below this makes 16 + 8 x 2 = 32 bodies, each one byte short of
// http::body_limit. With a limit of 2 MiB that is just under 64 MiB if the server were to hold all
// of them whole.
constexpr int kUploads = 16;
constexpr int kH2Uploaders = 8;
// 20 connections x 100 streams x 58,500 bytes of decoded fields come to about 117 MB, were each
// request to keep its own copy.
constexpr int kAmplifiers = 20;
// 2,000 heads of 63 KiB come to about 123 MiB, were all of them buffered to the end.
constexpr int kHeads = 2000;

// Members are destroyed in reverse order, so the state with its open catalog goes before the
// folder that holds the database file.
struct App : gf::test::ServedApp {
    gf::test::TempDir dir{"gf-bench-budgets"};
    gf::AppState state;
    App() {
        state.cache_dir = dir.path() / "cache";
        std::filesystem::create_directories(state.cache_dir);
        state.catalog = *gf::store::open_catalog(dir.path() / "catalog.db");
        state.curator = gf::curator::make_curator(nullptr);
        state.info = std::make_shared<gf::AppInfo>();
        // Serving starts last, when the state is complete.
        serve(state);
    }
    // The server has to stop here, while state and dir still exist; the base class destructor runs
    // only after both are gone.
    ~App() { stop(); }
};

// Returns a connected, non-blocking socket that the caller must close, or -1. The connect itself
// still blocks, since the flag is set only afterwards, so no caller has to wait for a pending
// connect.
int connect_loopback(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// Non-blocking senders that push what the server takes and then stop.
struct Senders {
    // fds and sent run in parallel: sent[i] is how much of bytes has gone out on fds[i].
    std::vector<int> fds;
    std::vector<std::size_t> sent;
    // One text serves all connections, so 2,000 heads cost this process 63 KiB and not 2,000 times
    // that.
    std::string bytes;
    Senders(unsigned short port, int n, std::string what) : bytes(std::move(what)) {
        for (int i = 0; i < n; ++i)
            if (int fd = connect_loopback(port); fd >= 0) {
                // A connection that fails is left out, so there may be fewer than n; the report
                // prints fds.size() for the heads for that reason.
                fds.push_back(fd);
                sent.push_back(0);
            }
    }
    ~Senders() {
        for (int fd : fds) ::close(fd);
    }
    // Can be called again and again: each call goes on from sent[i] and leaves a socket as soon as
    // it takes no more. Once all bytes are out it does nothing, and the connection stays open with
    // its request unfinished.
    void push() {
        for (std::size_t i = 0; i < fds.size(); ++i)
            while (sent[i] < bytes.size()) {
                // MSG_NOSIGNAL turns a write to a connection the server has closed into an error;
                // without it SIGPIPE would end the whole benchmark.
                ssize_t n = ::send(fds[i], bytes.data() + sent[i], bytes.size() - sent[i], MSG_NOSIGNAL);
                // A full socket buffer and a dead connection both end up here. The next push tries
                // either again, and a dead one just fails at once.
                if (n <= 0) break;
                sent[i] += static_cast<std::size_t>(n);
            }
    }
};

struct H2Uploads {
    std::vector<std::unique_ptr<gf::test::H2FrameClient>> clients;
    // Bytes sent per stream. The client is part of the key because stream ids repeat from one
    // connection to the next. The raw pointers stay valid while the vector grows, since only the
    // unique_ptrs move.
    std::map<std::pair<gf::test::H2FrameClient*, std::int32_t>, std::size_t> sent;
    // 16,384 bytes is the largest frame an HTTP/2 peer must accept without having announced more.
    const std::string piece = std::string(16384, 'u');
    explicit H2Uploads(unsigned short port) {
        for (int c = 0; c < kH2Uploaders; ++c) {
            clients.push_back(std::make_unique<gf::test::H2FrameClient>(port));
            for (int s = 0; s < 2; ++s) {
                // The declared length is the full limit, while push() stops one byte before it, so
                // the server goes on waiting for the last byte.
                auto id = clients.back()->request(
                    "POST", "/curate/decide",
                    {{"content-length", std::to_string(http::body_limit)},
                     {"content-type", "application/x-www-form-urlencoded"}},
                    false);
                sent[{clients.back().get(), id}] = 0;
            }
        }
    }
    // Sends at most one piece per stream and call, so that all streams advance together. A body of
    // 2,097,151 bytes takes 127 full pieces and one of 16,383, thus at least 128 calls, and more
    // when a window is short.
    void push() {
        for (auto& [key, n] : sent) {
            auto [client, id] = key;
            auto& st = client->streams[id];
            // A DATA frame has to fit both the stream's window and the one shared by the
            // connection. HTTP/2 allows a window to go below zero, and without the clamp a
            // negative value would turn into a huge size_t.
            auto room = static_cast<std::size_t>(std::max<std::int64_t>(0, std::min(st.send_window, client->connection_send_window)));
            // n never passes body_limit - 1, so the subtraction cannot wrap; at the end it gives 0
            // and the stream is skipped.
            std::size_t k = std::min({room, piece.size(), http::body_limit - 1 - n});
            if (k == 0) continue;
            client->data(id, std::string_view(piece).substr(0, k));
            n += k;
        }
        // Windows open again only through frames from the server, so these are taken in after
        // sending, ready for the next call.
        for (auto& c : clients) c->pump_for(0ms);
    }
};

struct Amplifiers {
    std::vector<std::unique_ptr<gf::test::H2FrameClient>> clients;
    explicit Amplifiers(unsigned short port) {
        gf::test::H2FrameClient::Fields fields;
        // HPACK counts an entry as name + value + 32 bytes: 5 + 3,900 + 32 = 3,937, which just
        // fits the default table of 4,096. A longer value would not stay in the table, and each
        // reference would have to carry it in full.
        const std::string value(3900, 'v');
        for (int i = 0; i < 15; ++i) fields.emplace_back("x-pad", value);
        for (int c = 0; c < kAmplifiers; ++c) {
            clients.push_back(std::make_unique<gf::test::H2FrameClient>(port, gf::test::H2FrameClient::Options{.index_fields = true}));
            // All requests of a connection share its HPACK table, so the value needs to travel
            // only once for 100 x 15 uses.
            for (int s = 0; s < 100; ++s) clients.back()->request("GET", "/curate/events", fields);
        }
    }
    void pump() {
        for (auto& c : clients) c->pump_for(0ms);
    }
};

struct Latencies {
    std::vector<double> ms;
    // Takes the sample at rank q after sorting in place, so the order of arrival is lost. With 5
    // samples, q = 0.5 gives index 2; q = 1 would give 5 and is held at 4. Without samples the
    // result is 0.
    double at(double q) {
        if (ms.empty()) return 0;
        std::sort(ms.begin(), ms.end());
        return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
    }
};

// The served router in a process of its own: forked before this process
// starts any thread, it tells its port over a pipe and serves until the
// other end of a second pipe closes.
struct ServerProcess {
    // Stays -1 when no child was made; the destructor then has nothing to wait for.
    pid_t pid = -1;
    // 0 means that the server did not start, whatever the reason; callers must check it before
    // use.
    unsigned short port = 0;
    // The parent's end of the stop pipe. Nothing is ever written to it: closing it is the signal.
    int stop_fd = -1;
    ServerProcess() {
        int port_pipe[2], stop_pipe[2];
        if (::pipe(port_pipe) != 0 || ::pipe(stop_pipe) != 0) return;
        // Only the calling thread lives on in a forked child. A lock held by some other thread at
        // that moment would stay locked there for good, hence the fork before any thread.
        pid = ::fork();
        // The child must close its own copy of the stop pipe's write end, or its read below would
        // never see the end of the pipe.
        if (pid == 0) {
            ::close(port_pipe[0]);
            ::close(stop_pipe[1]);
            {
                // The inner block destroys App before _exit, which runs no destructors. _exit also
                // keeps the child from flushing stdio buffers inherited from the parent.
                App app;
                const unsigned short p = app.port();
                if (::write(port_pipe[1], &p, sizeof p) != sizeof p) ::_exit(1);
                char c;
                // Blocks until the parent closes its end. That happens also when the parent dies,
                // so no server is left behind.
                while (::read(stop_pipe[0], &c, 1) > 0) {
                }
            }
            ::_exit(0);
        }
        ::close(port_pipe[1]);
        ::close(stop_pipe[0]);
        stop_fd = stop_pipe[1];
        // Waits for the child's port. Because the parent has closed its own write end above, a
        // child that dies early gives a short read here and not an endless wait.
        if (pid < 0 || ::read(port_pipe[0], &port, sizeof port) != sizeof port) port = 0;
        ::close(port_pipe[0]);
    }
    // Asks the child to stop, gives it 300 x 100 ms = 30 s, then kills it. Either way it is
    // reaped.
    ~ServerProcess() {
        if (stop_fd >= 0) ::close(stop_fd);
        if (pid <= 0) return;
        int status = 0;
        for (int i = 0; i < 300; ++i) {
            if (::waitpid(pid, &status, WNOHANG) == pid) return;
            std::this_thread::sleep_for(100ms);
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    double resident_mb() const { return static_cast<double>(gf::test::status_kb(pid, "VmRSS")) / 1024.0; }
    // The kernel's own high-water mark also catches a spike that falls between two samples of
    // resident_mb().
    double peak_mb() const { return static_cast<double>(gf::test::status_kb(pid, "VmHWM")) / 1024.0; }
};

void mixed_attack(ServerProcess& server) {
    const unsigned short port = server.port;
    if (port == 0) {
        std::printf("mixed attack: the server process did not start\n");
        return;
    }
    // Some plain requests first, so that what the server allocates on first use counts as idle
    // memory.
    for (int i = 0; i < 20; ++i) gf::test::http_request(port, {.target = "/api/health"});
    std::this_thread::sleep_for(500ms);
    const double idle = server.resident_mb();

    std::atomic<bool> measuring{true};
    Latencies post, get;
    // post, get and failed belong to the client thread until it is joined, and are read only after
    // that, so they need no lock.
    std::size_t failed = 0;
    std::thread client([&] {
        gf::test::HttpConnection c(port, 10s);
        const std::string p = "POST /presets/delete HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                              "application/x-www-form-urlencoded\r\nContent-Length: 11\r\n\r\nname=absent";
        const std::string g = "GET /api/health HTTP/1.1\r\nHost: localhost\r\n\r\n";
        while (measuring.load()) {
            // Both requests take turns on one connection, each with its own list of latencies.
            for (auto [req, into] : {std::pair{&p, &post}, std::pair{&g, &get}}) {
                auto t0 = clock_type::now();
                auto r = c.send(*req) ? c.read_reply() : std::nullopt;
                // No reply, a server error or a request timeout counts as failed; other 4xx
                // statuses count as answered. The time is recorded in each case, so slow failures
                // show in the percentiles too.
                if (!r || r->status >= 500 || r->status == 408) ++failed;
                into->ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
            }
            std::this_thread::sleep_for(5ms);
        }
    });

    // The 8 seconds below run from here and include the phases in which each kind arrives.
    const auto start = clock_type::now();
    // Each kind is left to settle for a moment before the next comes, for
    // what it adds alone; then all go on together.
    double peak = idle;
    // Runs push 25 times with 20 ms between, half a second or a little more, and follows the peak
    // at each step. The result is the memory at the end, not the highest.
    auto settle = [&](const std::function<void()>& push) {
        for (int i = 0; i < 25; ++i) {
            push();
            peak = std::max(peak, server.resident_mb());
            std::this_thread::sleep_for(20ms);
        }
        return server.resident_mb();
    };
    Senders uploads(port, kUploads,
                    "POST /curate/decide HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(http::body_limit) +
                        "\r\n\r\n" + std::string(http::body_limit - 1, 'u'));
    H2Uploads h2_uploads(port);
    const double with_uploads = settle([&] {
        uploads.push();
        h2_uploads.push();
    });
    Amplifiers amplifiers(port);
    // The uploads are pushed on during this phase, so the difference to with_uploads also holds
    // what they still add.
    const double with_amplifiers = settle([&] {
        uploads.push();
        h2_uploads.push();
        amplifiers.pump();
    });
    const double peak_before_heads = peak;
    // The text ends after one header line, without the blank line that would complete the head.
    Senders heads(port, kHeads, "GET /api/health HTTP/1.1\r\nHost: localhost\r\nX-Pad: " + std::string(63 * 1024, 'h') + "\r\n");
    auto all = [&] {
        uploads.push();
        h2_uploads.push();
        amplifiers.pump();
        heads.push();
    };
    const double with_heads = settle(all);
    while (clock_type::now() - start < 8s) settle(all);
    // The client must be joined before the figures are printed, since it writes to them until
    // then.
    measuring = false;
    client.join();
    std::printf("mixed attack: %d stalled HTTP/1.1 uploads, %d h2c x 2 stalled uploads, %d h2c x 100 amplified event "
                "streams, %zu unfinished 63 KiB heads (8 s; machine loaded by other work)\n",
                kUploads, kH2Uploaders, kAmplifiers, heads.fds.size());
    std::printf("  server RSS added as they arrive: uploads +%.1f MB, then amplified "
                "streams +%.1f MB, then heads +%.1f MB (half a second in; %+.1f MB at the peak with all going on)\n",
                with_uploads - idle, with_amplifiers - with_uploads, with_heads - with_amplifiers,
                peak - peak_before_heads);
    std::printf("  server RSS idle %.1f MB, peak %.1f MB (high-water mark %.1f MB): added %.1f MB   target: <= 100 MB\n",
                idle, peak, server.peak_mb(), peak - idle);
    std::printf("  normal POST /presets/delete: %zu, p50 %.2f ms, p99 %.2f ms; GET /api/health: p50 %.2f ms, p99 %.2f ms; "
                "%zu failed   target: p99 <= 50 ms\n",
                post.ms.size(), post.at(0.5), post.at(0.99), get.at(0.5), get.at(0.99), failed);
}

void page_sizes() {
    App app;
    std::printf("compressed sizes (plain -> gzip, brotli; ratios to plain):\n");
    std::size_t plain_all = 0, gzip_all = 0, br_all = 0;
    std::vector<std::string> targets = {"/", "/filter", "/library", "/triage", "/train", "/settings"};
    for (auto name : gf::handlers::asset_names())
        if (name.ends_with(".js") || name.ends_with(".css")) targets.push_back("/assets/" + std::string(name));
    // The lower bound of 1 avoids a division by zero when nothing could be fetched.
    auto ratio = [](std::size_t part, std::size_t whole) {
        return static_cast<double>(part) / static_cast<double>(std::max<std::size_t>(1, whole));
    };
    for (const auto& t : targets) {
        auto plain = gf::test::http_request(app.port(), {.target = t});
        auto gz = gf::test::http_request(app.port(), {.target = t, .headers = {{"Accept-Encoding", "gzip"}}});
        auto br = gf::test::http_request(app.port(), {.target = t, .headers = {{"Accept-Encoding", "br"}}});
        // A target counts only if all three replies came, so the three sums cover the same set.
        if (!plain || !gz || !br) continue;
        plain_all += plain->body.size();
        gzip_all += gz->body.size();
        br_all += br->body.size();
        // Smaller files are not listed but still count in the totals.
        if (plain->body.size() >= 8192)
            std::printf("  %-32s %7zu -> %6zu  %6zu   %.2f  %.2f\n", t.c_str(), plain->body.size(), gz->body.size(),
                        br->body.size(), ratio(gz->body.size(), plain->body.size()),
                        ratio(br->body.size(), plain->body.size()));
    }
    std::printf("  all %zu pages and assets: %zu -> gzip %zu, brotli %zu bytes: %.2f and %.2f of the plain size\n",
                targets.size(), plain_all, gzip_all, br_all, ratio(gzip_all, plain_all), ratio(br_all, plain_all));
}

}  // namespace

int main() {
    {
        // Before any thread of this process exists.
        ServerProcess server;
        mixed_attack(server);
    }
    // The child is gone by now, so this process may start the threads of its own server.
    page_sizes();
}
