// Turning recorded OAuth-site pages into hits (reply text → records → hits),
// and the request pacing of both sources over 20 pages against fake sites.
#include "gf/client/source/deviantart.hpp"
#include "gf/client/source/deviantart_mapping.hpp"
#include "gf/client/source/pixiv.hpp"
#include "gf/client/source/pixiv_mapping.hpp"

#include "support/fake_upstream.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <algorithm>

namespace {

namespace json = boost::json;
using namespace gf::client;

// The recorded gallery page holds 10 deviations; five copies with their own
// ids make a full page of 50.
std::string deviantart_page_of_50() {
    // v stays the whole reply: results is a reference into it, so replacing the array below
    // changes only that part and the other fields are serialized as recorded.
    json::value v = json::parse(gf::test::upstream_fixture("deviantart/gallery_all_aycabta.json"));
    json::array& results = v.at("results").as_array();
    json::array full;
    for (int copy = 0; copy < 5; ++copy)
        for (const json::value& d : results) {
            json::value c = d;
            // Each copy's suffix keeps its id distinct: a recorded id X becomes X-0 to X-4, so 10
            // deviations give 50 different ids.
            c.at("deviationid") = std::string(d.at("deviationid").as_string()) + "-" + std::to_string(copy);
            // Sets the tags whether or not the recording had any. The pacing benchmark below
            // depends on this, since a deviation without tags would cost a metadata request.
            c.as_object()["tags"] = json::array{json::object{{"tag_name", "Fan Art"}}, json::object{{"tag_name", "games"}}};
            full.push_back(std::move(c));
        }
    // Done only after the loop, which still reads the recorded deviations through this same
    // reference.
    results = std::move(full);
    return json::serialize(v);
}

void BM_PixivPageToHits(benchmark::State& state) {
    const std::string text = gf::test::upstream_fixture("pixiv/search_illust_2017_tsubasa.json");
    std::size_t hits = 0;
    for (auto _ : state) {
        // Parsing the text is inside the timed loop, so the figure covers JSON parsing, record
        // reading and mapping; loading the fixture is not counted.
        auto reply = pixiv::read_search_response(json::parse(text));
        std::vector<SourceItem> items;
        for (const auto& il : reply->illusts) {
            // One illustration can map to several items, so the hit count may exceed the number of
            // illustrations.
            auto more = pixiv::illust_to_items(il, std::nullopt);
            std::move(more.begin(), more.end(), std::back_inserter(items));
        }
        hits = items.size();
        benchmark::DoNotOptimize(items);
    }
    // hits is overwritten on every pass, so the counter shows the hits of one page, not a sum over
    // iterations.
    state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_PixivPageToHits)->Unit(benchmark::kMicrosecond);

void BM_DeviantArtPageToHits(benchmark::State& state) {
    const std::string text = deviantart_page_of_50();
    std::size_t hits = 0;
    for (auto _ : state) {
        auto page = deviantart::read_browse_response(json::parse(text));
        std::vector<SourceItem> items;
        // Each deviation is moved from, which works because the page is parsed afresh on every
        // pass. Those that map to no item are skipped, so hits can be below 50.
        for (auto& d : page->results)
            if (auto item = deviantart::deviation_to_item(std::move(d), "https://www.deviantart.com/"))
                items.push_back(std::move(*item));
        hits = items.size();
        benchmark::DoNotOptimize(items);
    }
    state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_DeviantArtPageToHits)->Unit(benchmark::kMicrosecond);

// Gaps between the arrivals of consecutive page requests at the fake site.
// The first page also waits for the token refresh, which takes a slot of its
// own, so its arrival says nothing about the spacing of pages; gaps start
// after it.
void report_gaps(benchmark::State& state, const std::vector<gf::test::RecordedRequest>& calls, double interval_ms) {
    std::vector<double> gaps;
    // Expects calls in order of arrival. The first gap is calls[2] - calls[1], so 20 requests give
    // 18 gaps.
    for (std::size_t i = 2; i < calls.size(); ++i)
        gaps.push_back(std::chrono::duration<double, std::milli>(calls[i].at - calls[i - 1].at).count());
    if (gaps.empty()) return;
    std::sort(gaps.begin(), gaps.end());
    state.counters["pages"] = static_cast<double>(calls.size());
    state.counters["gap_min_ms"] = gaps.front();
    // With an even count this is the upper of the two middle gaps: index 9 of 18.
    state.counters["gap_median_ms"] = gaps[gaps.size() / 2];
    state.counters["gap_max_ms"] = gaps.back();
    // Sorted gaps make the two ends enough to find the worst. For an interval of 400 ms and gaps
    // from 390 to 420 ms, the larger miss is 20 ms, reported as 5 percent.
    state.counters["worst_deviation_pct"] =
        100.0 * std::max(interval_ms - gaps.front(), gaps.back() - interval_ms) / interval_ms;
}

// Asks for pages strictly one after another, so the source never has two of these searches open at
// once. src is held by reference and must outlive the coroutine; q is copied into its frame. A
// failed page throws, ending the sequence early.
asio::awaitable<void> pages(Source& src, SearchQuery q, int n) {
    for (int p = 0; p < n; ++p) {
        auto op = src.search(q, static_cast<std::uint64_t>(p));
        auto r = co_await std::move(op);
        if (!r) throw std::runtime_error(r.error().text());
    }
}

void BM_PixivPacing20Pages(benchmark::State& state) {
    gf::test::FakeUpstream up;
    up.on("oauth.localhost", "/auth/token", gf::test::FakeReply::json(R"({"access_token":"t","expires_in":3600})"));
    up.on("api.localhost", "/v1/search/illust",
          gf::test::FakeReply::json(gf::test::upstream_fixture("pixiv/search_illust_2017_tsubasa.json")));
    for (auto _ : state) {
        // Declared before src, so the source created on its executor is destroyed first.
        boost::asio::io_context io;
        PixivSettings s;
        s.oauth_origin = up.origin("oauth.localhost");
        s.api_origin = up.origin("api.localhost");
        auto src = PixivSource::create(io.get_executor(), s, "r");
        SearchQuery q;
        q.tag = "original";
        gf::test::run_async(io, pages(**src, q, 20));
    }
    // Only search requests are passed on, which keeps the token request out of the gaps. At 400 ms
    // apart, 20 pages take about 8 s.
    report_gaps(state, up.requests_to("/v1/search/illust"), 400);
}
// One iteration is fixed because the fake site outlives the loop: a second pass would add its
// requests to the same record, and the pause between passes would count as a gap.
BENCHMARK(BM_PixivPacing20Pages)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DeviantArtPacing20Pages(benchmark::State& state) {
    gf::test::FakeUpstream up;
    gf::test::TempDir home("gf-bench-da");
    up.on("da.localhost", "/oauth2/token", gf::test::FakeReply::json(R"({"access_token":"t","expires_in":3600})"));
    // Deviations that carry their tags need no metadata request: one request per page.
    up.on("da.localhost", "/api/v1/oauth2/browse/tags", gf::test::FakeReply::json(deviantart_page_of_50()));
    for (auto _ : state) {
        boost::asio::io_context io;
        DeviantArtSettings s;
        s.origin = up.origin("da.localhost");
        s.credentials = DeviantArtSettings::Credentials{"id", "secret", "seed"};
        // The token file lives in the temp folder, declared outside the loop so that it outlasts
        // the source.
        auto src = DeviantArtSource::create(io.get_executor(), s, home / "deviantart_token.txt");
        SearchQuery q;
        q.tag = "games";
        gf::test::run_async(io, pages(**src, q, 20));
    }
    // Same measure as for the other source, here against an interval of 500 ms.
    report_gaps(state, up.requests_to("/api/v1/oauth2/browse/tags"), 500);
}
BENCHMARK(BM_DeviantArtPacing20Pages)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
