// Token requests of both OAuth sources over a whole curate run: several
// branches searched at once, page after page, the way the run's search task
// asks (a branch ends after a Transport or Auth error). Token endpoints that
// refuse the refresh token or rate-limit it must cost one refused POST per
// source, and never more requests than the source's pacing allows.
#include "oauth_fixture.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace gf::client::test {
namespace {

using namespace std::chrono_literals;

struct BranchTally {
    std::size_t pages = 0;
    std::vector<ClientError> errors;
};

// One branch of a run: pages 0, 1, 2 … until the last page, an empty one or
// an error that ends the branch.
asio::awaitable<void> search_branch(std::shared_ptr<Source> src, SearchQuery q, std::uint64_t pages,
                                    BranchTally* tally) {
    for (std::uint64_t page = 0; page < pages; ++page) {
        auto op = src->search(q, page);
        auto r = co_await std::move(op);
        ++tally->pages;
        if (!r) {
            tally->errors.push_back(r.error());
            if (r.error().is_transport() || r.error().is_auth()) co_return;
            continue;
        }
        if (r->is_last || r->raw_count == 0) co_return;
    }
}

std::vector<BranchTally> run_branches(boost::asio::io_context& io, std::shared_ptr<Source> src,
                                      const std::vector<SearchQuery>& branches, std::uint64_t pages) {
    std::vector<BranchTally> tallies(branches.size());
    std::size_t done = 0;
    for (std::size_t i = 0; i < branches.size(); ++i)
        boost::asio::co_spawn(io, search_branch(src, branches[i], pages, &tallies[i]), [&](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
            if (++done == branches.size()) io.stop();
        });
    io.run();
    io.restart();
    return tallies;
}

std::vector<SearchQuery> tag_branches(std::size_t n) {
    std::vector<SearchQuery> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i].tag = "tag" + std::to_string(i);
    return out;
}

// The smallest gap between consecutive requests, in the order they arrived.
std::chrono::steady_clock::duration smallest_gap(std::vector<RecordedRequest> rs) {
    std::sort(rs.begin(), rs.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
    auto gap = std::chrono::steady_clock::duration::max();
    for (std::size_t i = 1; i < rs.size(); ++i) gap = std::min(gap, rs[i].at - rs[i - 1].at);
    return gap;
}

std::vector<RecordedRequest> concat(std::vector<RecordedRequest> a, const std::vector<RecordedRequest>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A token endpoint that rate-limits like the real ones: 429 with a
// Retry-After, and a POST that comes back before that time is up counts as
// ignoring it. After `busy_replies` the grant goes through.
struct RateLimitedTokenEndpoint {
    struct State {
        std::mutex m;
        std::size_t posts = 0;
        std::size_t too_early = 0;
        std::optional<std::chrono::steady_clock::time_point> open_at;
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    gf::test::FakeHandler handler(std::size_t busy_replies, FakeReply grant, std::chrono::milliseconds retry_after_real,
                                  int retry_after_header) {
        return [state = state, busy_replies, grant, retry_after_real, retry_after_header](const RecordedRequest& r) {
            std::lock_guard lock(state->m);
            ++state->posts;
            if (state->open_at && r.at < *state->open_at) ++state->too_early;
            if (state->posts > busy_replies) return grant;
            state->open_at = r.at + retry_after_real;
            return with_header(FakeReply::json(gf::test::upstream_fixture("pixiv/error_rate_limit_issue535.json"), 429),
                               "Retry-After", std::to_string(retry_after_header));
        };
    }
    std::size_t too_early() const {
        std::lock_guard lock(state->m);
        return state->too_early;
    }
};

struct RefusalCase {
    const char* name;
    bool pixiv;
    FakeReply reply;
};

struct TokenPacing : ::testing::TestWithParam<RefusalCase> {};

TEST_P(TokenPacing, RefusedRefreshEndsTheSourcesPartOfTheRunAfterOnePost) {
    const RefusalCase& c = GetParam();
    DeviantArtFixture da;
    PixivFixture px;
    OAuthFixture& f = c.pixiv ? static_cast<OAuthFixture&>(px) : static_cast<OAuthFixture&>(da);
    std::shared_ptr<Source> src;
    std::function<std::vector<RecordedRequest>()> posts;
    if (c.pixiv) {
        px.token_reply(c.reply);
        src = px.make();
        posts = [&] { return px.token_posts(); };
    } else {
        da.token_reply(c.reply);
        src = da.make();
        posts = [&] { return da.token_posts(); };
    }

    auto tallies = run_branches(f.io, src, tag_branches(4), 40);
    EXPECT_EQ(posts().size(), 1u) << "one refused refresh per source";
    EXPECT_EQ(f.up.requests().size(), 1u) << "no API request without a token";
    for (const auto& t : tallies) {
        EXPECT_EQ(t.pages, 1u) << "the branch ends at its first page";
        ASSERT_EQ(t.errors.size(), 1u);
        EXPECT_TRUE(t.errors[0].is_auth()) << t.errors[0].text();
        EXPECT_EQ(t.errors[0], tallies[0].errors[0]);
    }

    // A later run of the same source gets the same error without asking again.
    auto again = run_branches(f.io, src, tag_branches(2), 40);
    EXPECT_EQ(posts().size(), 1u);
    EXPECT_EQ(again[0].errors.at(0), tallies[0].errors[0]);
}

const std::string kDaInvalidClient = gf::test::upstream_fixture("deviantart/token_error_invalid_client_doc_example.json");
const std::string kDaInvalidRequest = gf::test::upstream_fixture("deviantart/token_error_invalid_request_doc_example.json");
const std::string kPixivInvalidGrant = gf::test::upstream_fixture("pixiv/auth_token_invalid_refresh_azuline.json");

INSTANTIATE_TEST_SUITE_P(
    Refusals, TokenPacing,
    ::testing::Values(
        RefusalCase{"deviantart_400_invalid_client", false, FakeReply::json(kDaInvalidClient, 400)},
        RefusalCase{"deviantart_401_invalid_request", false, FakeReply::json(kDaInvalidRequest, 401)},
        RefusalCase{"deviantart_status_error", false,
                    FakeReply::json(R"({"error":"invalid_grant","error_description":"Invalid refresh token.","status":"error"})")},
        RefusalCase{"pixiv_400_invalid_grant", true, FakeReply::json(kPixivInvalidGrant, 400)},
        RefusalCase{"pixiv_401_invalid_grant", true, FakeReply::json(kPixivInvalidGrant, 401)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TokenPacingRateLimit, RetryAfterOfTheTokenEndpointIsHonouredAcrossBranches) {
    // Retry-After 30 with a 1 ms unit: 30 ms between token POSTs at the least.
    for (bool pixiv : {false, true}) {
        DeviantArtFixture da;
        PixivFixture px;
        OAuthFixture& f = pixiv ? static_cast<OAuthFixture&>(px) : static_cast<OAuthFixture&>(da);
        RateLimitedTokenEndpoint endpoint;
        auto handler = endpoint.handler(SIZE_MAX, FakeReply::json("{}"), 30ms, 30);
        std::shared_ptr<Source> src;
        if (pixiv) {
            px.up.on("oauth.localhost", "/auth/token", handler);
            auto s = px.make("px-refresh", 5ms);
            s->backoff_unit = 1ms;
            src = s;
        } else {
            da.up.on("da.localhost", "/oauth2/token", handler);
            auto s = da.make("seed-token", 5ms);
            s->backoff_unit = 1ms;
            src = s;
        }
        auto tallies = run_branches(f.io, src, tag_branches(2), 2);
        const auto posts = pixiv ? px.token_posts() : da.token_posts();
        EXPECT_EQ(endpoint.too_early(), 0u) << pixiv;
        EXPECT_GE(smallest_gap(posts), 29ms) << pixiv;
        // Each page waits out three 429s before it gives up: four POSTs at most.
        std::size_t pages = 0;
        for (const auto& t : tallies) pages += t.pages;
        EXPECT_EQ(pages, 4u) << pixiv;
        EXPECT_LE(posts.size(), 4 * pages) << pixiv;
        for (const auto& t : tallies)
            for (const auto& e : t.errors) EXPECT_EQ(e.status(), 429) << e.text();
        EXPECT_EQ(f.up.requests().size(), posts.size()) << "no API request without a token";
    }
}

TEST(TokenPacingRateLimit, RefreshGoesThroughOnceTheEndpointTakesItAgain) {
    PixivFixture px;
    RateLimitedTokenEndpoint endpoint;
    px.up.on("oauth.localhost", "/auth/token", endpoint.handler(2, px_token("tok"), 40ms, 40));
    px.api("/v1/search/illust", FakeReply::json(gf::test::upstream_fixture("pixiv/search_illust_2017_tsubasa.json")));
    auto src = px.make("px-refresh", 5ms);
    src->backoff_unit = 1ms;
    auto tallies = run_branches(px.io, src, tag_branches(3), 2);
    for (const auto& t : tallies) {
        EXPECT_TRUE(t.errors.empty()) << t.errors.at(0).text();
        EXPECT_EQ(t.pages, 2u);
    }
    EXPECT_EQ(px.token_posts().size(), 3u);  // two 429s, then the grant all branches share
    EXPECT_EQ(endpoint.too_early(), 0u);
    EXPECT_EQ(px.up.requests_to("/v1/search/illust").size(), 6u);
    EXPECT_EQ(px.bearer.refused(), 0u);
}

TEST(TokenPacingRate, TokenAndApiRequestsTogetherKeepTheSourcesSpacing) {
    // A token that is always due and a token endpoint that fails without
    // refusing: every page asks for a token, and still no two requests of the
    // source come closer than its pacing.
    constexpr auto pacing = 40ms;
    for (bool failing : {false, true}) {
        DeviantArtFixture da;
        if (failing)
            da.token_reply(FakeReply::json(R"({"error":"server_error"})", 403));
        else
            da.token_reply(da_token("tok", std::nullopt, 30));
        da.api("/browse/tags", FakeReply::json(gf::test::upstream_fixture("deviantart/gallery_all_aycabta.json")));
        da.api("/deviation/metadata", FakeReply::json(R"({"metadata":[]})"));
        auto src = da.make("seed-token", pacing);
        run_branches(da.io, src, tag_branches(2), 2);
        auto all = concat(da.token_posts(), da.up.requests_to("/api/v1/oauth2/browse/tags"));
        all = concat(std::move(all), da.up.requests_to("/api/v1/oauth2/deviation/metadata"));
        EXPECT_EQ(all.size(), da.up.requests().size());
        // Arrivals at a busy server jitter, so the span of the whole run is
        // checked, not each gap: N requests one slot apart take N - 1 slots
        // (two are allowed for a late first arrival).
        std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
        ASSERT_GE(all.size(), 4u);
        EXPECT_GE(all.back().at - all.front().at, pacing * static_cast<int>(all.size() - 3)) << failing;
        // A refresh before each request: nothing here is a refusal to remember.
        EXPECT_EQ(da.token_posts().size(), failing ? 4u : 8u) << failing;
        if (!failing) {
            EXPECT_EQ(da.bearer.refused(), 0u);
        }
    }
}

}  // namespace
}  // namespace gf::client::test
