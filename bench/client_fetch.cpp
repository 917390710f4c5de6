// Image download throughput of the Kemono source against a loopback fake
// archive, next to the curl command line fetching the same URLs.
#include "gf/client/source/kemono.hpp"
#include "support/fake_upstream.hpp"
#include "support/image_bytes.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio.hpp>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace asio = boost::asio;
using namespace gf::client;
using Clock = std::chrono::steady_clock;

namespace {

// Ten coroutines share one KemonoSource and draw image numbers from an atomic counter until all
// 2000 are taken, adding up the bytes received and the failures. curl then downloads as many
// images from the same in-process server with the same parallelism, and the two rates are printed
// with their ratio. The two sides run one after the other, so they do not compete for the machine.
constexpr int kImages = 2000;
constexpr int kParallel = 10;
constexpr std::size_t kSize = 256 * 1024;

asio::awaitable<void> worker(std::shared_ptr<KemonoSource> src, std::atomic<int>& next, std::atomic<std::uint64_t>& bytes,
                             std::atomic<int>& failures) {
    while (true) {
        // Each number goes to exactly one worker. A worker stops on its first number past the end,
        // so the counter finishes at 2010, not 2000.
        int i = next.fetch_add(1);
        if (i >= kImages) co_return;
        SourceItem it;
        it.id = "kemono:bench:u:" + std::to_string(i) + ":0";
        it.image_url = "/img/" + std::to_string(i) + ".png";
        auto r = co_await src->fetch_image(it, true);
        if (r)
            bytes += r->bytes.size();
        else
            ++failures;
    }
}

double peak_rss_mib() {
    rusage u{};
    // Linux gives ru_maxrss in KiB, hence the division by 1024. It is the peak of this whole
    // process, fake server included, but not of the curl child.
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024.0;
}

}  // namespace

int main() {
    gf::test::FakeUpstream up(2);
    const std::string body = gf::test::png_bytes(std::string(kSize - 32, 'p'));  // kSize with the PNG framing
    up.fallback([&body](const gf::test::RecordedRequest&) { return gf::test::FakeReply::text(body, 200, "image/png"); });

    asio::io_context io;
    auto cfg = ClientConfig::defaults();
    cfg.api_base_url = boost::urls::url(up.origin());
    cfg.cdn_nodes = {1};
    auto src = *KemonoSource::create(io.get_executor(), cfg);

    std::atomic<int> next{0}, failures{0};
    std::atomic<std::uint64_t> bytes{0};
    auto t0 = Clock::now();
    for (int w = 0; w < kParallel; ++w) asio::co_spawn(io, worker(src, next, bytes, failures), asio::detached);
    io.run();
    double ours_s = std::chrono::duration<double>(Clock::now() - t0).count();
    // Decimal megabytes from bytes really received: 524288000 bytes in 2 s print as 262.1. The
    // curl figure below assumes full delivery instead.
    double ours = bytes / ours_s / 1e6;
    double rss = peak_rss_mib();

    gf::test::TempDir dir("gf-bench");
    auto list = dir / "urls.txt";
    {
        // The inner scope closes the stream, so the list is complete on disk before curl reads it.
        std::ofstream out(list);
        for (int i = 0; i < kImages; ++i)
            out << "url = \"" << up.origin("n1.localhost") << "/data/img/" << i << ".png\"\noutput = \"/dev/null\"\n";
    }
    std::string cmd = "curl -s --parallel --parallel-max " + std::to_string(kParallel) + " -K " + list.string();
    auto t1 = Clock::now();
    // The time includes starting the shell and curl.
    int rc = std::system(cmd.c_str());
    double curl_s = std::chrono::duration<double>(Clock::now() - t1).count();
    double curl = double(kImages) * kSize / curl_s / 1e6;

    std::printf("client_fetch: %d images of %zu KiB, %d at a time\n", kImages, kSize / 1024, kParallel);
    std::printf("  fetch_image : %8.1f MB/s  (%.2f s, %d failures)\n", ours, ours_s, failures.load());
    std::printf("  curl CLI    : %8.1f MB/s  (%.2f s, exit %d)\n", curl, curl_s, rc);
    std::printf("  ratio       : %8.2f  (target >= 0.90)\n", ours / curl);
    std::printf("  peak RSS    : %8.1f MiB\n", rss);
    // Only failed downloads or a failing curl change the exit status; missing the target ratio
    // does not.
    return failures.load() == 0 && rc == 0 ? 0 : 1;
}
