// The whole program against clients that connect and then stall: a head
// left half sent, connections that never speak, more of them than the
// program has descriptors. The deadlines are shortened through the
// program's test-only variables so that nothing waits half a minute.
#include "server_process.hpp"

#include "support/http_client_test.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace gf::test {
namespace {

namespace fs = std::filesystem;

// A loopback connection that is opened and left alone; the kernel completes
// it even while the program cannot accept it yet.
int open_quiet(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string get_text(int port, const std::string& target) {
    HttpRequestSpec spec;
    spec.target = target;
    return request_text(static_cast<unsigned short>(port), spec);
}

int count_lines_with(const std::string& text, const std::string& what) {
    int n = 0;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (l.find(what) != std::string::npos) ++n;
    return n;
}

class IdleConnections : public ::testing::Test {
protected:
    void SetUp() override {
        port = free_port();
        env = {{"GF_HOME", (root.path() / "home").string()},
               {"GF_NO_PAUSE", "1"},
               {"OPEN_BROWSER", "false"},
               {"BIND_ADDR", "127.0.0.1:" + std::to_string(port)},
               {"PY_WORKER", "/usr/bin/python3"},
               {"PATH", "/usr/bin:/bin"},
               {"GF_TEST_HEAD_TIMEOUT_MS", "1000"},
               {"GF_TEST_IDLE_TIMEOUT_MS", "1000"}};
    }
    std::unique_ptr<ServerProcess> start() {
        auto p = std::make_unique<ServerProcess>(env, root.path());
        EXPECT_TRUE(p->wait_stdout("is running.")) << p->out() << p->err();
        return p;
    }
    std::optional<HttpReply> health(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        try {
            HttpConnection c(static_cast<unsigned short>(port), timeout);
            if (!c.send(get_text(port, "/api/health"))) return std::nullopt;
            return c.read_reply();
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    TempDir root{"gf-idle"};
    int port = 0;
    std::map<std::string, std::string> env;
};

TEST_F(IdleConnections, StalledHeadsAndIdleConnectionsAreClosedWhileOthersAreServed) {
    auto p = start();
    const auto u = static_cast<unsigned short>(port);
    HttpConnection half(u, std::chrono::seconds(10));
    ASSERT_TRUE(half.send("GET /api/health HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n"));
    HttpConnection silent(u, std::chrono::seconds(10));
    HttpConnection kept(u, std::chrono::seconds(10));
    ASSERT_TRUE(kept.send(get_text(port, "/api/health")));
    ASSERT_TRUE(kept.read_reply());
    // An event stream outlives every deadline: the server is the one writing.
    HttpConnection stream(u, std::chrono::seconds(10));
    ASSERT_TRUE(stream.send(get_text(port, "/curate/events")));
    ASSERT_TRUE(stream.read_head());

    // Others are answered all the while.
    for (int i = 0; i < 5; ++i) {
        auto r = health();
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->status, 200u);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    auto timed_out = half.read_reply();
    ASSERT_TRUE(timed_out) << p->out();
    EXPECT_EQ(timed_out->status, 408u);
    EXPECT_EQ(timed_out->header("connection"), "close");
    EXPECT_TRUE(half.wait_closed());
    EXPECT_TRUE(silent.wait_closed());
    EXPECT_TRUE(kept.wait_closed());

    stream.set_timeout(std::chrono::milliseconds(2500));
    EXPECT_FALSE(stream.wait_closed()) << "the event stream was cut";
    auto r = health();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    p->signal(SIGINT);
    EXPECT_EQ(p->wait_exit(), 0);
}

TEST_F(IdleConnections, MoreIdleConnectionsThanDescriptorsDoNotStopTheHealthCheck) {
    constexpr int idle_count = 2000;
    // This process holds one end of every connection.
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max < idle_count + 200) GTEST_SKIP() << "descriptor limit too low";
    rlimit raised = own;
    raised.rlim_cur = std::max<rlim_t>(own.rlim_cur, idle_count + 200);
    if (own.rlim_max != RLIM_INFINITY) raised.rlim_cur = std::min(raised.rlim_cur, own.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    // The program inherits a limit far below the number of connections, so
    // it runs out of descriptors as a program with 20,000 would.
    rlimit child = raised;
    child.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &child), 0);
    auto p = std::make_unique<ServerProcess>(env, root.path());
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    ASSERT_TRUE(p->wait_stdout("is running.")) << p->out() << p->err();

    const auto began = std::chrono::steady_clock::now();
    std::vector<int> idle;
    for (int i = 0; i < idle_count; ++i) {
        int fd = open_quiet(port);
        if (fd >= 0) idle.push_back(fd);
    }
    EXPECT_GE(idle.size(), static_cast<std::size_t>(idle_count) * 9 / 10);
    // Queued behind all of them; answered once the deadlines have freed
    // enough descriptors.
    auto r = health(std::chrono::seconds(60));
    ASSERT_TRUE(r) << p->out() << p->err();
    EXPECT_EQ(r->status, 200u);

    // Running out of descriptors is told, with a count, not ten times a second.
    const std::string out = p->out();
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    int warnings = count_lines_with(out, "accept failed; retrying");
    EXPECT_GE(warnings, 1) << out;
    EXPECT_LE(warnings, 2 + took.count() / 10) << out;
    EXPECT_NE(out.find("failures="), std::string::npos) << out;

    for (int fd : idle) ::close(fd);
    p->signal(SIGINT);
    EXPECT_EQ(p->wait_exit(), 0);
}

}  // namespace
}  // namespace gf::test
