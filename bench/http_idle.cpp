// Careless clients against the whole router in this process: the resident
// memory with 0, 50 and 200 followers of a finished 10,000-item run that
// never read (and after they close), and /api/health requests per second
// with 5,000 idle kept-alive connections open next to none.
#include "support/child_procs.hpp"
#include "served_app.hpp"
#include "../gf-server/tests/finished_run.hpp"

#include "gf/dork/parse.hpp"
#include "handlers/curator/install_job.hpp"
#include "support/http_client_test.hpp"

#include <boost/asio.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr int kItems = 10000;
// With both ends in this process, 5,000 connections take 10,000 descriptors, which is why main
// raises the limit first.
constexpr int kIdleConnections = 5000;

// Counts the whole process, the benchmark's own clients as well as the server.
double resident_mb() { return gf::test::status_kb(::getpid(), "VmRSS") / 1024.0; }

// Returns a connected, blocking socket that the caller must close, or -1. A receive buffer has to
// be set before connect to bound the window offered from the start; 0 keeps the system's default.
int connect_loopback(unsigned short port, int rcvbuf = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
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

// Repeats partial sends until all of s is out. False means the connection failed, possibly with
// part of s already sent.
bool send_all(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

// Followers that send their request and never read a byte.
std::vector<int> stall_followers(unsigned short port, const std::string& target, int n) {
    std::vector<int> fds;
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    for (int i = 0; i < n; ++i) {
        // The small receive buffer lets little of the stream pile up on the client's side, so that
        // the unread rest is left to the server, whose memory is being measured.
        int fd = connect_loopback(port, 16 * 1024);
        if (fd >= 0 && send_all(fd, req)) fds.push_back(fd);
    }
    // Settled when no follower's queue has grown for half a second.
    long last = -1;
    // Five equal totals in a row, 100 ms apart, end the wait; any change starts the count again.
    // 300 rounds, about 30 s, are the upper bound.
    for (int still = 0, round = 0; still < 5 && round < 300; ++round) {
        std::this_thread::sleep_for(100ms);
        // The sum of bytes that wait unread in all followers' sockets. As last starts at -1, the
        // first round never counts as still, not even with a total of 0.
        long total = 0;
        for (int fd : fds) {
            int q = 0;
            ::ioctl(fd, FIONREAD, &q);
            total += q;
        }
        still = total == last ? still + 1 : 0;
        last = total;
    }
    return fds;
}

// Clears the list too, so that no descriptor can be closed twice.
void close_all(std::vector<int>& fds) {
    for (int fd : fds) ::close(fd);
    fds.clear();
}

// Resident memory once it has settled after the followers left (at most 5 s).
double settled_after_close(double idle) {
    double mb = resident_mb();
    // Leaves early once memory is within 20 MB of idle, which is the target printed in the report;
    // otherwise it gives up after 50 x 100 ms. The figure returned is a fresh reading half a
    // second later.
    for (int i = 0; i < 50 && mb > idle + 20; ++i) {
        std::this_thread::sleep_for(100ms);
        mb = resident_mb();
    }
    std::this_thread::sleep_for(500ms);
    return resident_mb();
}

void follower_memory() {
    gf::bench::Server server("gf-bench-idle");
    auto parsed = gf::dork::parse_dork("statue");
    gf::curator::CurateParams params;
    if (parsed) params.dork = *parsed;
    auto job = std::make_shared<gf::curator::CuratorJob>(gf::curator::new_job_id(), "statue", params);
    server.run(gf::handlers::install_job(server.state.curator, job));
    // The run is complete before the first follower connects, so each of them asks for the same
    // full history.
    server.run(gf::test::fill_finished_run(job, kItems));
    const std::string target = "/curate/events?job=" + job->id;
    // One reader takes the whole stream first: what any reader leaves
    // behind (shared wire texts, the allocator's first growth) is part of
    // the idle figure.
    {
        gf::test::HttpConnection c(server.port(), 30s);
        c.send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
        c.read_head();
        std::size_t bytes = 0;
        // Stops after 900 bytes per item, 9,000,000 in all, and does not count on the stream
        // ending by itself. A failed read or an empty chunk ends it sooner.
        while (bytes < static_cast<std::size_t>(kItems) * 900) {
            auto chunk = c.read_chunk();
            if (!chunk || chunk->empty()) break;
            bytes += chunk->size();
        }
    }
    std::this_thread::sleep_for(1s);
    // The warm-up reader's connection closed with its block, so this figure includes no open
    // follower.
    const double idle = resident_mb();
    std::printf("follower memory, finished run of %d items (RSS MB, above idle in brackets)\n", kItems);
    std::printf("  0 followers:            %8.1f\n", idle);
    for (int n : {50, 200}) {
        auto fds = stall_followers(server.port(), target, n);
        // Read while all followers are still connected and their queues have stopped growing.
        const double held = resident_mb();
        std::printf("  %3d stalled followers:  %8.1f  (+%.1f)  [connected %zu]\n", n, held, held - idle, fds.size());
        close_all(fds);
        const double after = settled_after_close(idle);
        std::printf("  after the %3d close:    %8.1f  (+%.1f)\n", n, after, after - idle);
    }
    std::printf("  targets: 200 followers <= +150 MB; after they close <= +20 MB\n");
}

// Requests per second on `clients` kept-alive connections for `span`.
double health_rate(unsigned short port, int clients, std::chrono::milliseconds span) {
    std::atomic<bool> go{true};
    std::atomic<long> answered{0};
    std::vector<std::thread> ts;
    const std::string req = "GET /api/health HTTP/1.1\r\nHost: localhost\r\n\r\n";
    for (int i = 0; i < clients; ++i)
        ts.emplace_back([&] {
            gf::test::HttpConnection c(port, 10s);
            // Each thread counts for itself and adds its sum once at the end, so the clients do
            // not contend for one counter while being measured.
            long mine = 0;
            while (go.load()) {
                // A broken connection ends only this client; its answers so far still count.
                if (!c.send(req) || !c.read_reply()) break;
                ++mine;
            }
            answered.fetch_add(mine);
        });
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(span);
    go.store(false);
    for (auto& t : ts) t.join();
    // The time runs until the last client has finished, because answers that come after the stop
    // are counted as well. For example, 20,000 answers in 1.25 s give 16,000 per second.
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return static_cast<double>(answered.load()) / secs;
}

double median_rate(unsigned short port) {
    std::vector<double> rates;
    for (int i = 0; i < 5; ++i) rates.push_back(health_rate(port, 4, 1000ms));
    std::sort(rates.begin(), rates.end());
    // Of five sorted rates this is index 2, the middle one, so a single disturbed second does not
    // move the result.
    return rates[rates.size() / 2];
}

void health_with_idle_connections() {
    gf::bench::Server server("gf-bench-idle");
    const unsigned short port = server.port();
    health_rate(port, 4, 500ms);  // untimed first run
    const double none = median_rate(port);
    // Idle the way a browser leaves them: one request answered, then nothing.
    std::vector<int> idle;
    const std::string req = "GET /api/health HTTP/1.1\r\nHost: localhost\r\n\r\n";
    char buf[4096];
    for (int i = 0; i < kIdleConnections; ++i) {
        int fd = connect_loopback(port);
        // The first failure, such as running out of descriptors, ends the opening; the report
        // prints how many there really are.
        if (fd < 0) break;
        if (send_all(fd, req)) {
            // Waiting for the reply makes sure the server has accepted and served this connection
            // before it goes idle.
            ssize_t got = ::recv(fd, buf, sizeof buf, 0);
            (void)got;
        }
        // Kept even if the request failed, so that close_all closes it.
        idle.push_back(fd);
    }
    const double with_idle = median_rate(port);
    std::printf("/api/health, 4 clients on kept-alive connections (requests/s, median of 5 x 1 s)\n");
    std::printf("  no idle connections:       %10.0f\n", none);
    std::printf("  %zu idle connections:    %10.0f\n", idle.size(), with_idle);
    std::printf("  ratio: %.2f  (target >= 0.9)\n", with_idle / none);
    close_all(idle);
}

}  // namespace

int main() {
    // Both ends of every idle connection live in this process.
    rlimit lim{};
    // A process may raise its soft limit up to the hard one without special rights.
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    // Each measurement has a server of its own that ends with the function, so the first leaves no
    // open connections to the second.
    follower_memory();
    health_with_idle_connections();
    return 0;
}
