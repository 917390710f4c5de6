#include "job_fixture.hpp"
#include "../finished_run.hpp"
#include "support/eventually.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

namespace gf::handlers::test {
namespace {

namespace json = boost::json;
using curator::ItemStage;

const std::string zero_status =
    R"({"fetched_pages":0,"source_items":0,"matched":0,"downloaded":0,"classified":0,"kept":0,"rejected":0,)"
    R"("errors":0,"from_cache":0,"scores_from_cache":0,"finished":false})";

ServerOptions quick_keep_alive() {
    ServerOptions o;
    o.keep_alive = std::chrono::milliseconds(200);
    return o;
}

TEST(JobEvents, UnknownJobGetsOneZeroStatusThenOnlyKeepAlives) {
    CurateServer server(quick_keep_alive());
    auto other = make_job("cat");
    const std::vector<std::string> targets = {"/curate/events", "/curate/events?job=", "/curate/events?job",
                                              "/curate/events?job=nosuch"};
    for (const auto& target : targets) {
        if (target.ends_with("nosuch")) install(server, other);  // an active run does not stand in for an unknown id
        SseClient reader(server.port(), target);
        EXPECT_EQ(reader.head().status, 200u);
        EXPECT_EQ(reader.head().header("content-type"), "text/event-stream");
        EXPECT_EQ(reader.head().header("cache-control"), "no-cache");
        auto first = reader.next();
        ASSERT_TRUE(first) << target;
        EXPECT_EQ(first->event, "status");
        EXPECT_EQ(first->data, zero_status) << target;
        for (int i = 0; i < 2; ++i) {
            auto m = reader.next();
            ASSERT_TRUE(m) << target;
            EXPECT_TRUE(m->keep_alive) << target << " " << m->data;
        }
    }
}

TEST(JobEvents, SnapshotThenLiveEventsInOrder) {
    CurateServer server(quick_keep_alive());
    auto job = make_job("cat");
    install(server, job);
    server.on_runtime(put_item(job, "kemono:a", ItemStage::classified, false));
    server.on_runtime(put_item(job, "kemono:b", ItemStage::downloaded, true));
    server.on_runtime(set_counts(job, 0, 1, false));

    // Selecting by id, first pair wins, the active run stands in for an empty id.
    for (const std::string& target : {"/curate/events?job=" + job->id + "&job=nosuch", std::string("/curate/events")}) {
        SseClient reader(server.port(), target);
        auto status = reader.next_event();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->event, "status");
        EXPECT_TRUE(status->data.starts_with(R"({"event":"status","fetched_pages":0,)")) << status->data;
        EXPECT_NE(status->data.find(R"("rejected":1)"), std::string::npos);
        std::map<std::string, json::object> items;
        for (int i = 0; i < 2; ++i) {
            auto ev = reader.next_event();
            ASSERT_TRUE(ev);
            EXPECT_EQ(ev->event, "item");
            auto v = json::parse(ev->data).as_object();
            items[std::string(v.at("id").as_string())] = v;
        }
        ASSERT_EQ(items.size(), 2u);
        EXPECT_EQ(items["kemono:a"].at("stage"), "classified");
        EXPECT_EQ(items["kemono:a"].at("keep"), false);
        EXPECT_EQ(items["kemono:a"].at("flags"), json::parse(R"(["low_score"])"));
        EXPECT_EQ(items["kemono:b"].at("stage"), "downloaded");
        EXPECT_EQ(items["kemono:b"].at("keep"), true);
        EXPECT_EQ(items["kemono:b"].at("worker_available"), true);
    }

    SseClient reader(server.port(), "/curate/events?job=" + job->id);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(reader.next_event());
    curator::RunStats done_stats;
    done_stats.finished = true;
    done_stats.kept = 4;
    curator::ItemEvent item;
    item.id = "kemono:c";
    const std::vector<curator::JobEvent> live = {
        item,
        curator::DecisionEvent{"kemono:c", true},
        curator::StatusEvent{done_stats},
        curator::LogEvent{"warn", "line\nbreak"},
        curator::JobErrorEvent{"boom"},
        curator::DoneEvent{done_stats},
        curator::DecisionEvent{"kemono:a", false},  // decisions still arrive after done
    };
    for (const auto& e : live) job->send(e);
    for (const auto& e : live) {
        auto ev = reader.next_event();
        ASSERT_TRUE(ev);
        auto want = curator::job_event_to_sse(e);
        EXPECT_EQ(ev->event, want.event);
        std::string joined = want.data;
        joined.erase(std::remove(joined.begin(), joined.end(), '\n'), joined.end());
        EXPECT_EQ(ev->data, joined);
    }
    // Silence then brings keep-alives; the stream stays open.
    auto ka = reader.next();
    ASSERT_TRUE(ka);
    EXPECT_TRUE(ka->keep_alive);
}

// A run that failed before anyone listened, opened after a reload or in a
// second tab: its newest log lines and its error come with the snapshot,
// before the items, and the live events follow without a repeat.
TEST(JobEvents, ALateReaderGetsTheRunsNewestLogLinesFirst) {
    CurateServer server(quick_keep_alive());
    auto job = make_job("cat");
    install(server, job);
    server.on_runtime(put_item(job, "kemono:a", ItemStage::classified, false));
    for (int i = 0; i < 250; ++i) job->send(curator::LogEvent{"info", "line " + std::to_string(i)});
    job->send(curator::JobErrorEvent{"source.search failed"});
    job->send(curator::StatusEvent{});  // not kept: a late reader gets the current counters instead

    SseClient reader(server.port(), "/curate/events?job=" + job->id);
    auto status = reader.next_event();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->event, "status");
    // The newest 200 of what was logged: lines 51 to 249, then the error.
    for (int i = 51; i < 250; ++i) {
        auto ev = reader.next_event();
        ASSERT_TRUE(ev) << i;
        ASSERT_EQ(ev->event, "log") << i;
        EXPECT_EQ(ev->data, R"({"event":"log","level":"info","message":"line )" + std::to_string(i) + R"("})");
    }
    auto error = reader.next_event();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->event, "job_error");
    EXPECT_EQ(error->data, R"({"event":"error","message":"source.search failed"})");
    auto item = reader.next_event();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->event, "item");
    job->send(curator::LogEvent{"warn", "after"});
    auto live = reader.next_event();
    ASSERT_TRUE(live);
    EXPECT_EQ(live->data, R"({"event":"log","level":"warn","message":"after"})");
}

// The snapshot's items carry what their live events carried.
TEST(JobEvents, SnapshotItemsFollowTheLiveEventsRules) {
    CurateServer server(quick_keep_alive());
    auto job = make_job("cat");
    install(server, job);
    server.on_runtime(put_item(job, "kemono:pending", ItemStage::matched, true));
    server.on_runtime(put_item(job, "kemono:dup", ItemStage::classified, true));
    server.on_runtime(put_item(job, "kemono:dup-kept-by-hand", ItemStage::classified, true));
    server.on_runtime([](std::shared_ptr<curator::CuratorJob> job) -> asio::awaitable<void> {
        auto op = job->items.write();
        auto items = co_await std::move(op);
        items->at("kemono:pending").flags = std::vector<std::string>{"pending"};
        items->at("kemono:pending").no_image = "the download failed: HTTP 404";
        items->at("kemono:dup").dup_of = "kemono:orig";
        items->at("kemono:dup-kept-by-hand").dup_of = "kemono:orig";
        items->at("kemono:dup-kept-by-hand").manual = true;
    }(job));
    SseClient reader(server.port(), "/curate/events?job=" + job->id);
    ASSERT_TRUE(reader.next_event());
    std::map<std::string, json::object> items;
    for (int i = 0; i < 3; ++i) {
        auto ev = reader.next_event();
        ASSERT_TRUE(ev);
        auto v = json::parse(ev->data).as_object();
        items[std::string(v.at("id").as_string())] = v;
    }
    EXPECT_EQ(items["kemono:pending"].at("flags"), json::array());
    EXPECT_EQ(items["kemono:pending"].at("no_image"), "the download failed: HTTP 404");
    EXPECT_EQ(items["kemono:dup"].at("keep"), true);
    EXPECT_EQ(items["kemono:dup"].at("flags"), json::parse(R"(["dup-of:kemono:orig"])"));
    EXPECT_EQ(items["kemono:dup"].at("no_image"), nullptr);
    EXPECT_EQ(items["kemono:dup-kept-by-hand"].at("flags"), json::array());
}

TEST(JobEvents, ALaggingReaderGetsOneResyncAndContinuesInOrder) {
    CurateServer server;
    auto job = make_job("cat");
    install(server, job);
    SseClient reader(server.port(), "/curate/events?job=" + job->id);
    ASSERT_TRUE(reader.next_event());  // the snapshot status

    // Far more than socket buffers and the 8192-event ring can hold while the
    // reader is not reading.
    constexpr int total = 30000;
    const std::string pad(1000, 'x');
    for (int i = 0; i < total; ++i) job->send(curator::LogEvent{"info", std::to_string(i) + " " + pad});

    int expected = 0;
    int resyncs = 0;
    std::uint64_t skipped = 0;
    while (expected < total) {
        auto ev = reader.next_event();
        ASSERT_TRUE(ev) << "stream ended at " << expected;
        if (ev->event == "resync") {
            auto v = json::parse(ev->data).as_object();
            ASSERT_EQ(v.begin()->key(), "event");
            skipped = v.at("skipped").to_number<std::uint64_t>();
            expected += static_cast<int>(skipped);
            ++resyncs;
            continue;
        }
        ASSERT_EQ(ev->event, "log");
        std::string msg(json::parse(ev->data).at("message").as_string());
        ASSERT_EQ(std::stoi(std::string(msg.substr(0, msg.find(' ')))), expected);
        ++expected;
    }
    EXPECT_EQ(expected, total);
    EXPECT_GE(resyncs, 1);
    EXPECT_GT(skipped, 0u);
}

TEST(JobEvents, AClosedChannelEndsTheStream) {
    CurateServer server;
    auto job = make_job("cat");
    install(server, job);
    SseClient reader(server.port(), "/curate/events?job=" + job->id);
    ASSERT_TRUE(reader.next_event());
    job->events.close();
    EXPECT_FALSE(reader.next_event());
}


// Resident memory of this process, from the kernel's own count.
std::size_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// A follower that sends its request and then never reads: everything the
// server writes piles up in front of it.
struct StalledReader {
    int fd = -1;
    StalledReader(unsigned short port, const std::string& target) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 16 * 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
        std::string req = "GET " + target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n";
        [[maybe_unused]] auto n = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    }
    ~StalledReader() {
        if (fd >= 0) ::close(fd);
    }
    StalledReader(const StalledReader&) = delete;
    StalledReader& operator=(const StalledReader&) = delete;
    int waiting() const {
        int n = 0;
        ::ioctl(fd, FIONREAD, &n);
        return n;
    }
};

TEST(JobEvents, StalledFollowersOfALargeFinishedRunCostLittleAndGiveItBack) {
    CurateServer server;
    auto job = make_job("cat");
    install(server, job);
    server.on_runtime(gf::test::fill_finished_run(job, 10000));
    // One whole read first, so the baseline holds what any reader leaves
    // behind (the shared wire texts, the allocator's own growth).
    {
        SseClient reader(server.port(), "/curate/events?job=" + job->id);
        for (int i = 0; i < 10001; ++i) ASSERT_TRUE(reader.next_event()) << i;
    }
    // and the server has let it go
    ASSERT_TRUE(gf::test::eventually([&] { return job->events.receiver_count() == 0; }));
    const std::size_t idle = resident_bytes();
    ASSERT_GT(idle, 0u);

    constexpr int followers = 40;
    {
        std::vector<std::unique_ptr<StalledReader>> stalled;
        for (int i = 0; i < followers; ++i)
            stalled.push_back(std::make_unique<StalledReader>(server.port(), "/curate/events?job=" + job->id));
        // Settled once no reader's queue has grown for a while: the server
        // has then written all it will until they read.
        long last = -1;
        int still = 0;
        for (int round = 0; round < 200 && still < 5; ++round) {
            std::this_thread::sleep_for(100ms);
            long total = 0;
            bool all_started = true;
            for (const auto& r : stalled) {
                total += r->waiting();
                all_started = all_started && r->waiting() > 0;
            }
            still = (all_started && total == last) ? still + 1 : 0;
            last = total;
        }
        const std::size_t held = resident_bytes();
        // Each stalled follower may cost its own waiting bytes and a piece of
        // the table, not a copy of the whole run (about 9 MB here).
        EXPECT_LT(held, idle + followers * (1u << 20)) << "grew by " << (held - idle) / 1024 << " KiB";
    }
    // Closed: the memory goes back to the system within a few seconds.
    std::size_t after = resident_bytes();
    for (int i = 0; i < 100 && after > idle + (20u << 20); ++i) {
        std::this_thread::sleep_for(100ms);
        after = resident_bytes();
    }
    EXPECT_LT(after, idle + (20u << 20)) << "still above by " << (after - idle) / 1024 << " KiB";
}

TEST(JobEvents, AFollowerBehindItsBufferCapIsToldWhatItMissed) {
    CurateServer server;
    auto job = make_job("cat");
    install(server, job);
    StalledReader stalled(server.port(), "/curate/events?job=" + job->id);
    // Few events, far below the broadcast's 8192, but each one large (40 MB
    // in all, more than any socket buffers hold): only the per-follower cap
    // can make this follower lose any.
    constexpr int total = 40;
    const std::string pad(1 << 20, 'x');
    while (stalled.waiting() == 0) std::this_thread::sleep_for(10ms);
    for (int i = 0; i < total; ++i) job->send(curator::LogEvent{"info", std::to_string(i) + " " + pad});
    // A follower catches up a write every few tens of milliseconds; the
    // server goes through them all before reading starts.
    ASSERT_TRUE(gf::test::eventually([&] { return job->events.held() == 0; }));

    // Now read it all: the head, the snapshot, then the log events.
    std::string bytes;
    std::vector<char> buf(1 << 16);
    int seen = 0;
    std::uint64_t skipped = 0;
    int resyncs = 0;
    timeval tv{20, 0};
    ::setsockopt(stalled.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::size_t scanned = 0;
    while (seen + static_cast<int>(skipped) < total) {
        ssize_t n = ::recv(stalled.fd, buf.data(), buf.size(), 0);
        ASSERT_GT(n, 0) << "stream stalled at " << seen << " seen, " << skipped << " skipped";
        bytes.append(buf.data(), static_cast<std::size_t>(n));
        for (std::size_t at; (at = bytes.find("\n\n", scanned)) != std::string::npos;) {
            std::string_view block(bytes.data() + scanned, at - scanned);
            scanned = at + 2;
            if (auto e = block.find("event: "); e != std::string_view::npos) block.remove_prefix(e);
            if (block.starts_with("event: log")) ++seen;
            if (block.starts_with("event: resync")) {
                auto d = block.find("data: ");
                auto v = json::parse(std::string(block.substr(d + 6))).as_object();
                skipped += v.at("skipped").to_number<std::uint64_t>();
                ++resyncs;
            }
        }
    }
    EXPECT_EQ(seen + static_cast<int>(skipped), total);
    EXPECT_GE(resyncs, 1);
    EXPECT_GT(skipped, 0u);
}

}  // namespace
}  // namespace gf::handlers::test
