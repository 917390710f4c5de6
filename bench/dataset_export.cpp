// Dataset export of a finished 20,000-item run from a warm cache (flat
// layout, captions, 10 % validation, near-duplicate test on), next to
// `cp -r` of the same cached files in the same run, and, for scale, `cp -r`
// of the exported dataset (images, captions and metadata: the same number
// of files the export writes). Every side gets one untimed pass first, so
// all read from the page cache.
#include "curator/pipeline/curator.hpp"
#include "handlers/app_state.hpp"
#include "handlers/curator/export.hpp"
#include "handlers/curator/install_job.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Fills a job with classified items whose images lie in the cache, installs it in the curator and
// calls the export handler directly, without HTTP. Each round times one export, then a cp of the
// cache and a cp of the dataset just exported, and deletes what it wrote. Two threads run the
// io_context for the whole program while main submits one coroutine at a time and waits for its
// result. Medians over the rounds give the printed rates and ratios.
constexpr int kItems = 20000;
constexpr std::size_t kImageBytes = 8 * 1024;
// Rounds that count. The loop runs from 0 to kRounds inclusive, so there are six, and five timings
// are kept; an odd number gives the median a true middle value.
constexpr int kRounds = 5;

asio::awaitable<void> fill(std::shared_ptr<gf::curator::CuratorJob> job, std::vector<gf::curator::JobItem> items) {
    // The write lock is held until the coroutine ends, so the whole table is filled under one
    // lock.
    auto op = job->items.write();
    auto table = co_await std::move(op);
    for (auto& it : items) {
        std::string id = it.item.id;
        (*table)[id] = std::move(it);
    }
}

// Takes a copy, so sorting leaves the caller's vector alone. It must not be empty; for 0.9, 0.5,
// 0.7, 0.6, 0.8 it returns element 2 of the sorted values, 0.7.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
    gf::test::TempDir dir("gf-bench-export");
    asio::io_context io;
    // Keeps io.run() from returning on both threads whenever no coroutine is pending, such as
    // while the files are being written.
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });

    gf::AppState state;
    state.cache_dir = dir / "cache";
    state.datasets_dir = dir / "datasets";
    fs::create_directories(state.cache_dir);
    state.curator = gf::curator::make_curator(nullptr);

    // A finished run: every item classified and kept, its image in the cache.
    std::mt19937_64 rng(7);
    std::string bytes(kImageBytes, '\0');
    std::vector<gf::curator::JobItem> items;
    items.reserve(kItems);
    for (int n = 0; n < kItems; ++n) {
        for (auto& b : bytes) b = static_cast<char>(rng());
        // Sixteen hex digits and the terminating zero; %016llx pads small values, so the length is
        // constant. The same digits serve as file name, URL name and phash.
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(rng()));
        gf::curator::JobItem it;
        // Ten consecutive items share the third field: item 1234 becomes kemono:patreon:123:1234.
        it.item.id = "kemono:patreon:" + std::to_string(n / 10) + ":" + std::to_string(n);
        it.item.image_url = "https://kemono.example/data/" + std::string(hex) + ".jpg";
        it.item.meta["title"] = "a title of ordinary length for item " + std::to_string(n);
        it.item.meta["creator"] = "someone";
        it.item.tags = {"statue", "stone", "marble", "kemono", "creator:someone"};
        it.stage = gf::curator::ItemStage::classified;
        it.local_path = state.cache_dir / (std::string(hex) + ".jpg");
        it.scores.vuzaviz_score = static_cast<float>(rng() % 1000) / 1000.0f;
        it.phash = hex;
        gf::test::write_file(it.local_path, bytes);
        items.push_back(std::move(it));
    }
    auto job = std::make_shared<gf::curator::CuratorJob>(gf::curator::new_job_id(), "statue", gf::curator::CurateParams{});
    // The table is filled before the job is installed, so the curator never holds a half-filled
    // one.
    gf::test::run_on(io, fill(job, std::move(items)));
    gf::test::run_on(io, gf::handlers::install_job(state.curator, job));

    std::vector<double> export_secs, cp_secs, cp_dataset_secs;
    long exported = 0;
    for (int round = 0; round <= kRounds; ++round) {
        const std::string name = "bench" + std::to_string(round);
        auto t0 = std::chrono::steady_clock::now();
        auto reply = gf::test::run_on(io, gf::handlers::export_dataset(state, "name=" + name + "&captions=tags&val_frac=0.1"));
        // Taken before the reply is parsed, so the JSON work below is not charged to the export.
        const double e = seconds_since(t0);
        const auto* body = std::get_if<std::string>(&reply.body);
        if (reply.status != 200 || !body) {
            std::fprintf(stderr, "export failed: %u %s\n", reply.status, body ? body->c_str() : "");
            return 1;
        }
        exported = boost::json::parse(*body).at("count").to_number<long>();

        // Times the copy together with starting the shell and cp, but not the clean-up. The
        // removal matters for the next round: if the target already existed, cp -r would copy into
        // it as a subdirectory.
        auto cp_r = [](const fs::path& from, const fs::path& to) {
            const std::string cmd = "cp -r '" + from.string() + "' '" + to.string() + "'";
            auto t = std::chrono::steady_clock::now();
            if (std::system(cmd.c_str()) != 0) std::exit(1);
            const double s = seconds_since(t);
            fs::remove_all(to);
            return s;
        };
        const double c = cp_r(state.cache_dir, dir / "copy");
        const double cd = cp_r(state.datasets_dir / name, dir / "copy-dataset");
        if (round > 0) {  // the first round warms every side
            export_secs.push_back(e);
            cp_secs.push_back(c);
            cp_dataset_secs.push_back(cd);
        }
        // Comes after the dataset copy, which reads this directory, and keeps datasets from piling
        // up over the rounds.
        fs::remove_all(state.datasets_dir / name);
    }
    work.reset();
    // stop() makes run() return on both threads; they must be joined before the vector goes, since
    // destroying a joinable std::thread terminates the program.
    io.stop();
    for (auto& t : threads) t.join();

    const double e = median(export_secs), c = median(cp_secs), cd = median(cp_dataset_secs);
    std::printf("dataset export, %d-item finished run (%zu KiB images; flat, captions, 10%% validation): "
                "%ld images exported\n",
                kItems, kImageBytes / 1024, exported);
    std::printf("  export   median %.3f s  %.0f items/s\n", e, kItems / e);
    std::printf("  cp -r    median %.3f s  %.0f items/s\n", c, kItems / c);
    std::printf("  cp -r of the exported dataset (%d files per item)  median %.3f s  %.0f items/s\n", 2, cd,
                kItems / cd);
    // Both sides handle the same number of items, so the ratio of rates is the inverse ratio of
    // times: cp at 1.2 s and export at 2.0 s give 0.60.
    std::printf("  ratio export/cp of the cached files (items/s): %.2f (target >= 0.50)\n", c / e);
    std::printf("  ratio export/cp of the exported dataset (items/s): %.2f\n", cd / e);
    return 0;
}
