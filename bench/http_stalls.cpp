// Slow and stalled clients all at once against the whole router in this
// process: 200 bodies that stop one byte short of 2 MiB, 300 clients that
// never read an 8 MiB cache file (more than the kernel's socket buffers
// take), and 40 HTTP/2 connections whose streams' windows never open (100
// streams of a 1 MiB file each). Figures: the resident memory they
// add, how long until the server has cut every one of them, and the
// latency of a normal client's /api/health meanwhile. Then: 300 clients
// that never read a 0.76 MB reply built in memory, and the memory left
// after a burst of idle connections closes. The deadlines are shortened
// (printed); the shape is that of the 30 s ones.
#include "../gf-server/tests/h2/h2_frame_client.hpp"
#include "../gf-server/tests/http/serve_fixture.hpp"
#include "../gf-server/tests/resident_memory.hpp"
#include "../gf-server/tests/served_app.hpp"

#include "curator/pipeline/curator.hpp"
#include "handlers/app_state.hpp"
#include "http/extract.hpp"
#include "http/guard.hpp"
#include "http/h2_connection.hpp"
#include "http/response.hpp"
#include "support/http_client_test.hpp"
#include "support/temp_dir.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace http = gf::http;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr int kBodies = 200;
constexpr int kNonReaders = 300;
constexpr int kZeroWindow = 40;
// The files differ in size because they fail in different ways: with its stream windows shut even
// 1 MiB cannot leave the server, while a non-reading HTTP/1.1 client needs 8 MiB to overflow the
// socket buffers.
constexpr std::size_t kFile = 1u << 20;
constexpr std::size_t kLargeFile = 8u << 20;
constexpr std::size_t kReply = 760 * 1000;

// Only these four deadlines are changed; other options, such as the body_min_rate printed later,
// keep their defaults. The loops that wait for cuts give up after four times write_timeout, so
// raising it here lengthens them too.
http::ServeOptions shortened() {
    http::ServeOptions o;
    o.write_timeout = 5s;
    o.body_timeout = 5s;
    o.body_grace = 5s;
    o.idle_timeout = 5s;
    return o;
}

struct App : gf::test::ServedApp {
    gf::test::TempDir dir{"gf-bench-stalls"};
    gf::AppState state;
    explicit App(http::ServeOptions options) {
        state.cache_dir = dir.path();
        state.curator = gf::curator::make_curator(nullptr);
        state.info = std::make_shared<gf::AppInfo>();
        gf::test::write_file(dir.path() / "one.jpg", std::string(kFile, 'j'));
        gf::test::write_file(dir.path() / "eight.jpg", std::string(kLargeFile, 'j'));
        // Served last, so both files and the state are complete before the first request can
        // arrive.
        serve(state, options);
    }
    // Members are destroyed before the base class, so without this stop the server could still be
    // using state and dir while they go away.
    ~App() { stop(); }
};

// Returns a connected socket the caller must close, or -1 with nothing left open. An rcvbuf of 0
// leaves the kernel's default size.
int connect_loopback(unsigned short port, int rcvbuf = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Set before connect, since the window scale is agreed in the handshake. A small buffer leaves
    // most of an unread reply on the server's side, which is what is being measured.
    if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// For blocking sockets: send may take only part of the text, so the view shrinks until it is
// empty. On a non-blocking socket a full buffer would be reported as failure. MSG_NOSIGNAL turns a
// closed peer into an error instead of a SIGPIPE that ends the process.
bool send_all(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Cut by the server: it sent its FIN or a reset.
bool cut(int fd) {
    // The kernel's state is asked for instead of calling recv, because reading would drain the
    // reply and open the window again, and the client would no longer be one that never reads.
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return true;
    // A FIN from the server moves the socket to CLOSE_WAIT and a reset moves it to CLOSE, so both
    // differ from ESTABLISHED.
    return info.tcpi_state != TCP_ESTABLISHED;
}

// Bodies that go out as fast as the server takes them and stop one byte
// short; the sockets are non-blocking, so a server that stops reading
// holds up none of the others.
struct StalledBodies {
    // fds and sent run in parallel: sent[i] is how far into bytes socket i has got.
    std::vector<int> fds;
    std::vector<std::size_t> sent;
    // One copy shared by all the clients. They live in the same process as the server, so a 2 MiB
    // text for each would add some 400 MiB to the very memory being measured.
    std::string bytes;
    explicit StalledBodies(unsigned short port) {
        // Content-Length promises body_limit bytes and the text holds one fewer, so the request
        // stays incomplete even when all of it has been sent.
        bytes = "POST /presets/save HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                std::to_string(http::body_limit) + "\r\n\r\n" + std::string(http::body_limit - 1, 'b');
        for (int i = 0; i < kBodies; ++i) {
            int fd = connect_loopback(port);
            // A failed connect is skipped, so there may be fewer than kBodies sockets; users of
            // this struct go by fds.size().
            if (fd < 0) continue;
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            fds.push_back(fd);
            sent.push_back(0);
        }
    }
    // Carries on from where each socket stopped, so it has to be called repeatedly for the bodies
    // to advance. Once fds is cleared it does nothing.
    void push() {
        for (std::size_t i = 0; i < fds.size(); ++i) {
            while (sent[i] < bytes.size()) {
                ssize_t n = ::send(fds[i], bytes.data() + sent[i], bytes.size() - sent[i], MSG_NOSIGNAL);
                // A full buffer and a closed connection both end the turn here; cut() tells them
                // apart afterwards.
                if (n <= 0) break;
                sent[i] += static_cast<std::size_t>(n);
            }
        }
    }
};

struct Latencies {
    std::vector<double> ms;
    // Sorts in place, so it must wait until the measuring thread has been joined. With 200
    // samples, q = 0.5 reads index 100, and q = 1.0 gives 200, which is clamped to 199, the
    // largest.
    double at(double q) {
        if (ms.empty()) return 0;
        std::sort(ms.begin(), ms.end());
        return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
    }
};

// When a client started waiting on the server, and when it saw itself cut.
struct Cut {
    clock_type::time_point from;
    // Empty for as long as the connection is still open.
    std::optional<clock_type::time_point> at;
};

// The median and the latest cut, or how many were never cut.
std::string shown(const std::vector<Cut>& cuts) {
    std::vector<double> s;
    std::size_t open = 0;
    for (const auto& c : cuts) {
        if (c.at) s.push_back(std::chrono::duration<double>(*c.at - c.from).count());
        else ++open;
    }
    // A single open connection replaces the times altogether, so a good median cannot hide it.
    if (open > 0) return std::to_string(open) + " NOT CUT";
    if (s.empty()) return "none";
    std::sort(s.begin(), s.end());
    char text[64];
    std::snprintf(text, sizeof text, "%.2f / %.2f s", s[s.size() / 2], s.back());
    return text;
}

void close_fds(std::vector<int>& fds) {
    for (int fd : fds) ::close(fd);
    fds.clear();
}

// Waits up to 4 s (40 rounds of 100 ms) for memory to come within 10 MB of floor, and returns the
// last reading whether or not it did. With a floor of 50 it stops at 60 or below.
double settled(double floor) {
    double mb = gf::test::resident_mb();
    for (int i = 0; i < 40 && mb > floor + 10; ++i) {
        std::this_thread::sleep_for(100ms);
        mb = gf::test::resident_mb();
    }
    return mb;
}

void all_at_once() {
    const auto options = shortened();
    App app(options);
    const unsigned short port = app.port();
    // Warms the server up first, so that what the first requests allocate counts as idle memory
    // and not as the stalled clients' share.
    for (int i = 0; i < 20; ++i) app.get("/api/health");
    std::this_thread::sleep_for(500ms);
    const double idle = gf::test::resident_mb();

    std::atomic<bool> measuring{true};
    Latencies normal;
    std::thread client([&] {
        gf::test::HttpConnection c(port, 10s);
        const std::string req = "GET /api/health HTTP/1.1\r\nHost: localhost\r\n\r\n";
        while (measuring.load()) {
            auto t0 = clock_type::now();
            // A failed request ends the measuring for good, which shows as a low request count in
            // the last line printed.
            if (!c.send(req) || !c.read_reply()) break;
            normal.ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
            std::this_thread::sleep_for(5ms);
        }
    });

    // Each client's cut is timed from its own start (its connect, or its
    // requests sent), since the deadlines run per connection and setting
    // five hundred of them up takes a while on a loaded machine.
    const auto start = clock_type::now();
    StalledBodies bodies(port);
    // The bodies share the start taken before the first connect, so their times include connecting
    // all of them. The other two kinds are stamped one by one, after their requests are sent.
    std::vector<Cut> body_cuts(bodies.fds.size(), Cut{start});
    bodies.push();
    std::this_thread::sleep_for(300ms);
    const double with_bodies = gf::test::resident_mb();
    const std::string get_file = "GET /cache/eight.jpg HTTP/1.1\r\nHost: localhost\r\n\r\n";
    std::vector<int> readers;
    std::vector<Cut> reader_cuts;
    for (int i = 0; i < kNonReaders; ++i) {
        int fd = connect_loopback(port, 16 * 1024);
        if (fd >= 0 && send_all(fd, get_file)) {
            readers.push_back(fd);
            reader_cuts.push_back(Cut{clock_type::now()});
        }
    }
    std::this_thread::sleep_for(300ms);
    const double with_readers = gf::test::resident_mb();
    std::vector<std::unique_ptr<gf::test::H2FrameClient>> h2;
    std::vector<Cut> h2_cuts;
    for (int i = 0; i < kZeroWindow; ++i) {
        // A zero initial window holds back DATA frames only, as HTTP/2 flow control does not cover
        // headers. The server can therefore answer each stream but not send its file.
        h2.push_back(std::make_unique<gf::test::H2FrameClient>(port, gf::test::H2FrameClient::Options{.initial_window = 0}));
        for (std::uint32_t s = 0; s < http::h2_max_concurrent_streams; ++s) h2.back()->request("GET", "/cache/one.jpg");
        h2_cuts.push_back(Cut{clock_type::now()});
    }
    for (auto& c : h2) c->pump_for(0ms);
    std::this_thread::sleep_for(300ms);
    const double with_h2 = gf::test::resident_mb();
    const double set_up_s = std::chrono::duration<double>(clock_type::now() - start).count();

    // Sampling for the peak begins here, after the set-up; a higher moment during the set-up
    // itself would not show.
    double peak = gf::test::resident_mb();
    double peak_at = set_up_s;
    // 20 s with the shortened 5 s deadline, counted from before the set-up.
    const auto give_up = start + 4 * options.write_timeout;
    auto all_cut = [](const std::vector<Cut>& cuts) {
        return std::all_of(cuts.begin(), cuts.end(), [](const Cut& c) { return c.at.has_value(); });
    };
    while (clock_type::now() < give_up && !(all_cut(body_cuts) && all_cut(reader_cuts) && all_cut(h2_cuts))) {
        bodies.push();
        for (auto& c : h2) c->pump_for(0ms);
        // One time stamp serves the whole round, so a cut is noted up to a round late: the 20 ms
        // sleep plus the work of the checks.
        const auto now = clock_type::now();
        if (const double mb = gf::test::resident_mb(); mb > peak) {
            peak = mb;
            peak_at = std::chrono::duration<double>(now - start).count();
        }
        for (std::size_t i = 0; i < bodies.fds.size(); ++i)
            if (!body_cuts[i].at && cut(bodies.fds[i])) body_cuts[i].at = now;
        for (std::size_t i = 0; i < readers.size(); ++i)
            if (!reader_cuts[i].at && cut(readers[i])) reader_cuts[i].at = now;
        for (std::size_t i = 0; i < h2.size(); ++i)
            if (!h2_cuts[i].at && h2[i]->closed) h2_cuts[i].at = now;
        std::this_thread::sleep_for(20ms);
    }
    measuring = false;
    // Joined before normal.ms is read, since the vector has no lock of its own.
    client.join();
    close_fds(bodies.fds);
    close_fds(readers);
    h2.clear();
    const double after = settled(idle);

    std::printf("all at once: %d stalled 2 MiB bodies, %d non-reading clients of an 8 MiB file, %d zero-window h2c x %u streams\n",
                kBodies, kNonReaders, kZeroWindow, http::h2_max_concurrent_streams);
    std::printf("  deadlines (shortened): write %.0f s, body %.0f s (grace %.0f s, %zu B/s), idle %.0f s; set-up took %.1f s\n",
                std::chrono::duration<double>(options.write_timeout).count(),
                std::chrono::duration<double>(options.body_timeout).count(),
                std::chrono::duration<double>(options.body_grace).count(), options.body_min_rate,
                std::chrono::duration<double>(options.idle_timeout).count(), set_up_s);
    // Each figure is the growth since the previous reading, so the three add up to with_h2 - idle.
    std::printf("  RSS added as they arrive: bodies +%.1f MB, then non-readers +%.1f MB, then h2c +%.1f MB\n",
                with_bodies - idle, with_readers - with_bodies, with_h2 - with_readers);
    std::printf("  RSS idle %.1f MB, peak %.1f MB (+%.1f) at %.1f s, after %.1f MB (+%.1f)   target: added <= 100 MB\n",
                idle, peak, peak - idle, peak_at, after, after - idle);
    std::printf("  cut after its own start, median / latest: bodies %s, non-readers %s, h2c %s   target: deadline + 1 s\n",
                shown(body_cuts).c_str(), shown(reader_cuts).c_str(), shown(h2_cuts).c_str());
    std::printf("  normal client /api/health meanwhile: %zu requests, p50 %.2f ms, p99 %.2f ms, max %.2f ms   target: p99 <= 50 ms\n",
                normal.ms.size(), normal.at(0.5), normal.at(0.99), normal.at(1.0));
}

// Replies built in memory cannot be smaller than they are: the deadline is
// what bounds how long they are held.
void built_replies_unread() {
    auto options = shortened();
    http::Router r;
    // The inner coroutine captures nothing and takes no parameters, so it can run after the
    // closure that made it is gone. A capture added there would dangle.
    r.get("/scored", [](http::Request&) -> boost::asio::awaitable<http::Response> {
        return []() -> boost::asio::awaitable<http::Response> {
            // Two brackets around kReply - 2 digits make exactly 760,000 bytes, built anew for
            // each request. Held for all 300 clients at once, that is 228 MB.
            co_return http::json_text_reply(200, "[" + std::string(kReply - 2, '1') + "]");
        }();
    });
    r.layer(http::guard);
    gf::test::TestServer server(std::move(r), options);
    std::this_thread::sleep_for(300ms);
    const double idle = gf::test::resident_mb();
    const auto start = clock_type::now();
    std::vector<int> fds;
    const std::string req = "GET /scored HTTP/1.1\r\nHost: localhost\r\n\r\n";
    for (int i = 0; i < kNonReaders; ++i) {
        int fd = connect_loopback(server.port(), 16 * 1024);
        if (fd >= 0 && send_all(fd, req)) fds.push_back(fd);
    }
    double peak = idle;
    // One time for the whole group, measured from before the first connect to the round in which
    // the last client is seen cut.
    std::optional<double> all_cut;
    while (clock_type::now() < start + 4 * options.write_timeout && !all_cut) {
        peak = std::max(peak, gf::test::resident_mb());
        if (std::all_of(fds.begin(), fds.end(), cut))
            all_cut = std::chrono::duration<double>(clock_type::now() - start).count();
        std::this_thread::sleep_for(50ms);
    }
    close_fds(fds);
    const double after = settled(idle);
    std::printf("%d clients that never read a %.2f MB reply built in memory\n", kNonReaders, kReply / 1e6);
    std::printf("  RSS idle %.1f MB, peak %.1f MB (+%.1f), after %.1f MB (+%.1f); all cut after %s\n", idle, peak,
                peak - idle, after, after - idle, all_cut ? (std::to_string(*all_cut).substr(0, 5) + " s").c_str() : "NOT CUT");
}

void idle_burst() {
    // Default options here, not the shortened ones, so that the idle deadline does not close
    // connections while the burst is still being set up.
    App app(http::ServeOptions{});
    for (int i = 0; i < 20; ++i) app.get("/api/health");
    std::this_thread::sleep_for(500ms);
    const double idle = gf::test::resident_mb();
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    // Both ends of a connection are in this process and take a descriptor each, hence the halving,
    // with 200 kept for everything else. A limit of 1,024 gives 412 connections; one of 20,000
    // would give 9,900 and is capped at 9,000.
    const int n = static_cast<int>(std::min<rlim_t>(9000, (lim.rlim_cur - 200) / 2));
    std::vector<int> fds;
    const std::string req = "GET /api/health HTTP/1.1\r\nHost: localhost\r\n\r\n";
    char buf[4096];
    for (int i = 0; i < n; ++i) {
        int fd = connect_loopback(app.port());
        if (fd < 0) break;
        // Each connection gets one request and reads its answer, so that it is a kept-alive
        // connection that has done work, not one that has only been accepted.
        if (send_all(fd, req)) {
            ssize_t got = ::recv(fd, buf, sizeof buf, 0);
            (void)got;
        }
        fds.push_back(fd);
    }
    const double held = gf::test::resident_mb();
    const std::size_t count = fds.size();
    close_fds(fds);
    std::this_thread::sleep_for(1500ms);
    const double after = settled(idle);
    std::printf("%zu idle kept-alive connections: RSS idle %.1f MB, held %.1f MB (+%.1f), after they close %.1f MB (+%.1f)\n",
                count, idle, held, held - idle, after, after - idle);
}

}  // namespace

int main() {
    rlimit lim{};
    // The first scenario alone has 540 clients, or 1,080 descriptors with the server's ends, more
    // than the common soft limit of 1,024. An unprivileged process may raise its soft limit as far
    // as the hard one.
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    all_at_once();
    built_replies_unread();
    idle_burst();
    return 0;
}
