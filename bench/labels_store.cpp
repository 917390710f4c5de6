// Label store figures: loading a 1,000,000-line labels.jsonl, the memory of
// the loaded index, and appending a 10,000-file batch to it.
#include "support/child_procs.hpp"
#include "labels/label_actions.hpp"
#include "labels/label_file.hpp"
#include "labels/label_store.hpp"
#include "labels/line_codec.hpp"
#include "support/temp_dir.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    gf::test::TempDir dir("gf-bench-labels");
    auto path = dir / "labels.jsonl";
    {
        // 500,000 files, each labelled twice, in batches of 100 lines.
        std::string text;
        // Reserving up front avoids regrowing the string. It lives only in this block, so it is
        // gone before the resident size is first read below.
        text.reserve(120'000'000);
        const char* values[] = {"petrified", "partial", "normal"};
        for (int i = 0; i < 1'000'000; ++i) {
            gf::labels::LabelEntry e;
            e.file = "img_" + std::to_string(i % 500'000) + ".png";
            e.label = std::string(values[i % 3]);
            e.ts = 1'700'000'000u + static_cast<unsigned>(i / 100);
            e.batch = "b" + std::to_string(i / 100);
            e.source = "bulk";
            gf::labels::append_label_line(text, e);
        }
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the load opens the path.
        std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
        std::printf("labels.jsonl: 1000000 lines, %.1f MiB\n", text.size() / 1048576.0);
    }

    long before = gf::test::status_kb(::getpid(), "VmRSS");
    auto t0 = Clock::now();
    auto store = gf::labels::load_label_store(path);
    double load_s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!store) return 1;
    long after = gf::test::status_kb(::getpid(), "VmRSS");
    std::printf("load 1,000,000 lines: %.3f s (target <= 1.5 s)\n", load_s);
    std::printf("loaded index memory: %.1f MiB (resident growth)\n", (after - before) / 1024.0);

    std::vector<double> ms;
    for (int round = 0; round < 5; ++round) {
        std::vector<std::string> files;
        files.reserve(10'000);
        // The round number is part of the name, so no round labels a file that an earlier one
        // added. The names are built before the clock starts.
        for (int i = 0; i < 10'000; ++i) files.push_back("new_" + std::to_string(round) + "_" + std::to_string(i) + ".png");
        auto t = Clock::now();
        auto r = gf::labels::append_labels(**store, files, gf::labels::LabelValue::petrified, "bulk");
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        if (!r || r->count != 10'000) return 1;
    }
    std::sort(ms.begin(), ms.end());
    // With five sorted times, index 2 is the median and index 4 the slowest. The targets are only
    // printed: missing one does not change the exit code.
    std::printf("append 10,000-file batch: p50 %.1f ms, max %.1f ms over 5 rounds (target <= 50 ms)\n", ms[2], ms[4]);

    // The share of the disk: the same 10,000 lines written and flushed alone.
    std::vector<gf::labels::LabelEntry> lines;
    for (int i = 0; i < 10'000; ++i)
        lines.push_back({"alone_" + std::to_string(i) + ".png", "petrified", 1'700'000'000u, "0123456789abcdef", "bulk"});
    std::vector<double> write_ms;
    for (int round = 0; round < 5; ++round) {
        auto t = Clock::now();
        // This goes to a file of its own, so the store's file and index play no part in the time.
        if (!gf::labels::write_label_lines(dir / "write-only.jsonl", lines)) return 1;
        write_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
    std::sort(write_ms.begin(), write_ms.end());
    std::printf("  of which writing the 10,000 lines with fdatasync: p50 %.1f ms\n", write_ms[2]);
    return 0;
}
