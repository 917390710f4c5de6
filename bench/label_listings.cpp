// The labelling listings at scale, over real HTTP against the whole router
// in this process: GET /label/datasets with 1,000,000 files in the cache,
// the "::cache" listing of them (fetched by curl, so the reply is not held
// here) with the server's peak memory, and /label/scored on a 50,000-row
// dataset of about 50 MB, each beside a plain reading of the same folder or
// file measured in the same run.
#include "support/child_procs.hpp"
#include "../gf-server/tests/labelling/labelling_server.hpp"
#include "gf/log/install.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using gf::labelling::test::LabellingServer;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// What `ls -f` does: every entry read, nothing sorted, nothing kept.
double plain_scan_ms(const std::filesystem::path& folder) {
    auto t = Clock::now();
    DIR* d = ::opendir(folder.c_str());
    std::size_t n = 0;
    while (::readdir(d)) ++n;
    ::closedir(d);
    if (n == 0) std::abort();
    return ms_since(t);
}

double plain_read_ms(const std::filesystem::path& file) {
    auto t = Clock::now();
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> buf(1 << 20);
    std::size_t total = 0;
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) total += static_cast<std::size_t>(n);
    ::close(fd);
    if (total == 0) std::abort();
    return ms_since(t);
}

struct Figures {
    double p50 = 0, p99 = 0;
};
Figures figures(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

double curl_ms(unsigned short port, const std::string& target) {
    std::string cmd = "curl -s -o /dev/null -w '%{time_total}' 'http://127.0.0.1:" + std::to_string(port) + target + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    double seconds = -1;
    if (!p || std::fscanf(p, "%lf", &seconds) != 1) std::abort();
    ::pclose(p);
    return seconds * 1000;
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("(the machine may be loaded by other work: compare the ratios, not the times)\n");
    constexpr int cache_files = 1'000'000;
    constexpr int rows = 50'000;

    // Every tenth cache image labelled.
    std::string labels;
    for (int i = 0; i < cache_files; i += 10)
        labels += "{\"file\":\"img_" + std::to_string(i) + ".png\",\"label\":\"normal\",\"ts\":1,\"batch\":\"b\"}\n";
    LabellingServer s({.labels_text = labels});
    gf::log::install({*gf::log::parse_filter("warn"), false});

    // The cache: one image and a million links to it, made much faster than
    // a million files and listed just the same.
    auto t = Clock::now();
    // (A file takes at most 65,000 links on ext4: a new one every 60,000.)
    const auto seed = s.dir / "seed.png";
    for (int i = 0; i < cache_files; ++i) {
        if (i % 60'000 == 0) {
            std::filesystem::remove(seed);
            gf::test::write_file(seed, "img");
        }
        auto name = s.state.cache_dir / ("img_" + std::to_string(i) + ".png");
        if (::link(seed.c_str(), name.c_str()) != 0) std::abort();
    }
    std::printf("cache: %d files made in %.1f s\n", cache_files, ms_since(t) / 1000);

    std::vector<double> scans;
    for (int i = 0; i < 3; ++i) scans.push_back(plain_scan_ms(s.state.cache_dir));
    const double scan = figures(scans).p50;
    std::vector<double> ls_f;
    for (int i = 0; i < 3; ++i) {
        t = Clock::now();
        if (std::system(("ls -f '" + s.state.cache_dir.string() + "' > /dev/null").c_str()) != 0) return 1;
        ls_f.push_back(ms_since(t));
    }
    const double ls = figures(ls_f).p50;
    std::printf("anchors: the cache folder's entries read p50 %.0f ms; ls -f of it p50 %.0f ms\n", scan, ls);

    // Listed once after the last change, then kept.
    t = Clock::now();
    if (s.get("/label/datasets").status != 200) return 1;
    const double first = ms_since(t);
    std::vector<double> ds;
    for (int i = 0; i < 20; ++i) {
        t = Clock::now();
        if (s.get("/label/datasets").status != 200) return 1;
        ds.push_back(ms_since(t));
    }
    auto d = figures(ds);
    std::printf("/label/datasets: first %.0f ms (%.2fx the listing), then p50 %.2f ms, p99 %.2f ms over 20 "
                "(target <= 50 ms; 6.84 s before)\n",
                first, first / scan, d.p50, d.p99);

    // The cache listing: a 1,000,000-row reply, each round beside ls -f run
    // just before it, as the load of the machine shifts from one to the next.
    std::vector<double> cs, ratios;
    long peak_growth = 0;
    for (int i = 0; i < 5; ++i) {
        t = Clock::now();
        if (std::system(("ls -f '" + s.state.cache_dir.string() + "' > /dev/null").c_str()) != 0) return 1;
        const double plain = ms_since(t);
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = gf::test::status_kb(::getpid(), "VmRSS");
        cs.push_back(curl_ms(s.port(), "/label/scored?dataset=%3A%3Acache"));
        ratios.push_back(cs.back() / plain);
        peak_growth = std::max(peak_growth, gf::test::status_kb(::getpid(), "VmHWM") - before);
    }
    auto c = figures(cs);
    std::printf("::cache listing of %d images: p50 %.0f ms over 5, p50 %.2fx the ls -f beside it (target <= 1.5x "
                "a plain scan), server peak +%.0f MiB (1.26 GB before)\n",
                cache_files, c.p50, figures(ratios).p50, peak_growth / 1024.0);

    // A 50,000-row dataset of some 50 MB: long titles and links, as exports
    // of scraped pages carry.
    std::string metadata;
    const std::string title(700, 't');
    for (int i = 0; i < rows; ++i)
        metadata += "{\"file\":\"img_" + std::to_string(i) + ".png\",\"id\":\"" + std::to_string(i) +
                    "\",\"meta\":{\"title\":\"" + title + "\",\"referer\":\"https://example.com/gallery/page/" +
                    std::to_string(i) + "\"},\"scores\":{\"vuzaviz_score\":" + std::to_string((i * 7919 % 10000) / 1e4) +
                    ",\"vuzaviz_probe\":0.5,\"vuzaviz_clip\":0.25,\"region_score\":0.75,\"domain\":\"photo\"},"
                    "\"class\":{\"color_mode\":\"color\"}}\n";
    auto folder = s.make_dataset("big", metadata);
    std::vector<double> reads;
    for (int i = 0; i < 3; ++i) reads.push_back(plain_read_ms(folder / "metadata.jsonl"));
    const double read = figures(reads).p50;
    std::printf("anchor: plain read of the %.1f MB metadata.jsonl p50 %.1f ms\n", metadata.size() / 1e6, read);
    const double first_list = curl_ms(s.port(), "/label/scored?dataset=big");
    std::vector<double> listed;
    for (int i = 0; i < 20; ++i) listed.push_back(curl_ms(s.port(), "/label/scored?dataset=big"));
    auto l = figures(listed);
    std::printf("/label/scored of %d rows: first %.0f ms, then p50 %.0f ms, p99 %.0f ms over 20 (%.1fx the plain "
                "read; target p50 <= 150 ms; ~1.2 s before)\n",
                rows, first_list, l.p50, l.p99, l.p50 / read);
    return 0;
}
