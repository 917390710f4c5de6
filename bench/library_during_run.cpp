// The library while a run writes, through the program itself: a catalog of
// 100,000 generated items served by bin/gleanfold, and a scored run of 2,000
// items from a fake archive on loopback (the instant worker) writing into it
// at full speed. Each round times the run alone, then again while one client
// per library endpoint asks for it back to back (or every GF_BENCH_POLL_MS),
// each round on a fresh copy of the catalog. Prints p50/p99/max per endpoint
// over the requests made during the runs (and, as the anchor, over those of
// the 2 s before each run), and the run's time against the run alone.
// Targets: p99 <= 50 ms on every endpoint, run time <= 1.1x alone.
// GF_BENCH_CATALOG names a catalog to reuse (made there when missing; the one
// bench-store_catalog --keep leaves will do), GF_BENCH_ITEMS its size when
// made, GF_BENCH_ROUNDS the rounds (default 3), GF_BENCH_RUN_ITEMS the run's.
#include "fake_archive.hpp"
#include "generated_catalog.hpp"

#include "../gf-server/tests/app/server_process.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_client_test.hpp"
#include "support/image_bytes.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

#include "store/catalog.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Endpoint {
    const char* name;
    const char* target;
};
constexpr Endpoint endpoints[] = {
    {"/library/items", "/library/items"},
    {"/library/items tag filter", "/library/items?tag=tag42"},
    {"/library/items offset 90000", "/library/items?offset=90000"},
    {"/library/tags", "/library/tags"},
    {"/library/stats", "/library/stats"},
};
constexpr std::size_t endpoint_count = std::size(endpoints);

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::max(1, std::atoi(v)) : fallback;
}

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "library_during_run: %s\n", why.c_str());
    std::exit(1);
}

void make_catalog(const fs::path& path, int items) {
    std::printf("making a catalog of %d items at %s\n", items, path.c_str());
    const auto t0 = Clock::now();
    {
        auto opened = gf::store::open_catalog(path);
        if (!opened) fail("cannot make the catalog: " + opened.error());
        gf::bench::write_generated_items(**opened, 0, items, 8);
    }
    // Opened once more so the file holds planner statistics for its size,
    // which each copy would otherwise rebuild at start-up.
    if (!gf::store::open_catalog(path)) fail("cannot reopen the catalog");
    std::printf("made in %.1f s\n", std::chrono::duration<double>(Clock::now() - t0).count());
}

std::uintmax_t size_or_zero(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

void sync_file(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

struct Pass {
    double run_seconds = 0;
    std::int64_t classified = 0;
    std::int64_t errors = 0;
    std::uintmax_t log_peak = 0;  // bytes of the catalog's write-ahead log
    std::array<std::vector<double>, endpoint_count> ms;
    std::array<std::vector<double>, endpoint_count> quiet_ms;  // before the run, as the anchor
    std::size_t failed = 0;  // replies other than 200
};

std::optional<boost::json::object> get_json(unsigned short port, const std::string& target) {
    gf::test::HttpRequestSpec spec;
    spec.target = target;
    std::optional<gf::test::HttpReply> reply;
    try {
        reply = gf::test::http_request(port, spec);
    } catch (const std::exception&) {
        return std::nullopt;  // not listening (yet)
    }
    if (!reply || reply->status != 200) return std::nullopt;
    boost::system::error_code ec;
    auto v = boost::json::parse(reply->body, ec);
    if (ec || !v.is_object()) return std::nullopt;
    return v.as_object();
}

Pass run_pass(const fs::path& catalog, const std::string& archive, const fs::path& worker, int run_items,
              bool polled, std::chrono::milliseconds poll_every) {
    gf::test::TempDir home("gf-bench-during-run");
    const fs::path copy = home / "catalog.db";
    fs::copy_file(catalog, copy);
    if (fs::exists(catalog.string() + "-wal")) fs::copy_file(catalog.string() + "-wal", copy.string() + "-wal");
    // On disk before the program starts, as a catalog at rest is: left to the
    // OS, the copy's hundred megabytes were written back during the run, and
    // its first syncs (the first commit's, the first copy of the log's)
    // waited for all of it.
    sync_file(copy);
    sync_file(copy.string() + "-wal");
    const unsigned short port = gf::test::free_port();
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        if (const auto eq = kv.find('='); eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env["GF_HOME"] = home.path().string();
    env["BIND_ADDR"] = "127.0.0.1:" + std::to_string(port);
    env["OPEN_BROWSER"] = "false";
    env["GF_NO_PAUSE"] = "1";
    env["NO_COLOR"] = "1";
    env["CATALOG_DB"] = copy.string();
    env["API_BASE_URL"] = archive;
    env["MIN_PAGE_DELAY_MS"] = "0";
    env["SKIP_THUMBNAIL"] = "true";
    env["PY_WORKER"] = "/usr/bin/python3";
    env["PY_WORKER_SCRIPT"] = worker.string();
    gf::test::ServerProcess program(env, home.path());
    const auto up_by = Clock::now() + 120s;
    while (!get_json(port, "/api/health")) {
        if (program.wait_exit(0ms) || Clock::now() > up_by) fail("the program did not start:\n" + program.err());
        std::this_thread::sleep_for(100ms);
    }
    // Every endpoint once before the clock starts, in both passes alike.
    for (const auto& e : endpoints)
        if (!gf::test::http_request(port, {.target = e.target})) fail(std::string("no reply to ") + e.target);

    Pass pass;
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::optional<Clock::time_point> started, finished;
    std::vector<std::thread> clients;
    if (polled) {
        for (std::size_t k = 0; k < endpoint_count; ++k)
            clients.emplace_back([&, k] {
                gf::test::HttpConnection conn(port);
                const std::string request =
                    std::string("GET ") + endpoints[k].target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
                std::vector<std::pair<Clock::time_point, double>> seen;
                std::size_t failed = 0;
                auto next = Clock::now();
                while (!stop) {
                    // Paced from the planned start, so a slow reply is not
                    // hidden by fewer requests after it.
                    if (poll_every.count() > 0) {
                        next += poll_every;
                        std::this_thread::sleep_until(next);
                    }
                    const auto t0 = Clock::now();
                    if (!conn.send(request)) break;
                    auto reply = conn.read_reply();
                    if (!reply) break;
                    if (reply->status != 200) ++failed;
                    seen.emplace_back(t0, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                }
                std::lock_guard lock(mu);
                pass.failed += failed;
                // The requests that began while the run was on, and those before it.
                for (const auto& [at, ms] : seen) {
                    if (started && finished && at >= *started && at < *finished) pass.ms[k].push_back(ms);
                    if (started && at < *started) pass.quiet_ms[k].push_back(ms);
                }
            });
        std::this_thread::sleep_for(2s);
    }

    gf::test::HttpRequestSpec start;
    start.method = "POST";
    start.target = "/curate/start";
    start.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    start.body = "dork=stone&max_items=" + std::to_string(run_items) +
                 "&max_pages=" + std::to_string(run_items / 50 + 2);
    const auto t0 = Clock::now();
    auto reply = gf::test::http_request(port, start);
    if (!reply || reply->status != 200) fail("the run did not start: " + (reply ? reply->body : std::string("no reply")));
    std::optional<boost::json::object> last;
    while (true) {
        pass.log_peak = std::max(pass.log_peak, size_or_zero(copy.string() + "-wal"));
        last = get_json(port, "/curate/active");
        if (last && last->contains("finished") && (*last)["finished"].is_bool() && (*last)["finished"].as_bool()) break;
        if (Clock::now() - t0 > 600s) fail("the run did not finish within 10 minutes");
        std::this_thread::sleep_for(20ms);
    }
    const auto t1 = Clock::now();
    {
        std::lock_guard lock(mu);
        started = t0;
        finished = t1;
    }
    stop = true;
    for (auto& c : clients) c.join();
    pass.run_seconds = std::chrono::duration<double>(t1 - t0).count();
    const auto& stats = (*last)["stats"].as_object();
    pass.classified = stats.at("classified").to_number<std::int64_t>();
    pass.errors = stats.at("errors").to_number<std::int64_t>();
    program.signal(SIGTERM);
    if (!program.wait_exit(30s)) fail("the program did not stop within 30 s");
    return pass;
}

double at(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int rounds = env_int("GF_BENCH_ROUNDS", 3);
    const int run_items = env_int("GF_BENCH_RUN_ITEMS", 2000);
    const char* every = std::getenv("GF_BENCH_POLL_MS");
    const std::chrono::milliseconds poll_every(every && *every ? std::max(0, std::atoi(every)) : 0);
    gf::test::TempDir dir("gf-bench-library-run");
    const char* reuse = std::getenv("GF_BENCH_CATALOG");
    const fs::path catalog = reuse && *reuse ? fs::path(reuse) : dir / "catalog.db";
    if (!fs::exists(catalog)) make_catalog(catalog, env_int("GF_BENCH_ITEMS", 100'000));

    gf::test::FakeUpstream up(2);
    const std::vector<std::string> images{gf::test::png_bytes(std::string(64, 'x'))};
    gf::bench::serve_fake_archive(up, run_items, images);
    const fs::path worker = dir / "instant.py";
    gf::test::write_file(worker, gf::bench::instant_worker);

    std::vector<double> alone, polled;
    Pass all;
    for (int r = 0; r < rounds; ++r) {
        for (bool poll : {false, true}) {
            Pass p = run_pass(catalog, up.origin(), worker, run_items, poll, poll_every);
            std::printf("round %d, %-22s %6.2f s, %lld classified, %lld errors, log peak %.1f MiB", r + 1,
                        poll ? "library polled:" : "run alone:", p.run_seconds, static_cast<long long>(p.classified),
                        static_cast<long long>(p.errors), static_cast<double>(p.log_peak) / (1 << 20));
            if (poll) {
                std::size_t n = 0;
                for (const auto& v : p.ms) n += v.size();
                std::printf(", %zu requests", n);
            }
            std::printf("\n");
            if (p.classified < run_items) fail("the run classified fewer items than it was given");
            (poll ? polled : alone).push_back(p.run_seconds);
            if (poll) {
                for (std::size_t k = 0; k < endpoint_count; ++k) {
                    all.ms[k].insert(all.ms[k].end(), p.ms[k].begin(), p.ms[k].end());
                    all.quiet_ms[k].insert(all.quiet_ms[k].end(), p.quiet_ms[k].begin(), p.quiet_ms[k].end());
                }
                all.failed += p.failed;
            }
        }
    }
    if (poll_every.count() > 0) std::printf("each endpoint asked every %lld ms\n", static_cast<long long>(poll_every.count()));
    else std::printf("each endpoint asked back to back on one connection\n");
    std::printf("%-30s %9s %9s %9s %9s | 2 s before each run: %7s %9s   (target p99 <= 50 ms)\n",
                "during the runs", "requests", "p50 ms", "p99 ms", "max ms", "p50 ms", "p99 ms");
    for (std::size_t k = 0; k < endpoint_count; ++k)
        std::printf("%-30s %9zu %9.2f %9.2f %9.2f |                      %7.2f %9.2f\n", endpoints[k].name,
                    all.ms[k].size(), at(all.ms[k], 0.5), at(all.ms[k], 0.99), at(all.ms[k], 1.0),
                    at(all.quiet_ms[k], 0.5), at(all.quiet_ms[k], 0.99));
    if (all.failed) std::printf("replies other than 200: %zu\n", all.failed);
    const double a = median(alone);
    const double b = median(polled);
    std::printf("run of %d items: alone %.2f s, with the library polled %.2f s (medians of %d) = %.2fx "
                "(target <= 1.10x)\n",
                run_items, a, b, rounds, b / a);
    return all.failed ? 1 : 0;
}
