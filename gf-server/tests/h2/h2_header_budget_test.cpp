// Decoded request headers against their budgets: a client that puts one
// large field into the HPACK table and points at it many times per request
// sends a few bytes for each 58 KB head.
#include "../http/serve_fixture.hpp"
#include "../resident_memory.hpp"
#include "h2_frame_client.hpp"
#include "h2_router.hpp"

#include "http/body_budget.hpp"

#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>

#include <algorithm>

namespace {

namespace http = gf::http;
using namespace std::chrono_literals;
using gf::test::H2FrameClient;

// Fifteen references to one 3.9 KB field: about 58 KB decoded, under the
// head limit.
H2FrameClient::Fields amplified() {
    H2FrameClient::Fields f;
    const std::string value(3900, 'v');
    for (int i = 0; i < 15; ++i) f.emplace_back("x-pad", value);
    return f;
}

TEST(H2HeaderBudget, AmplifiedHeadsBeyondTheConnectionsShareAreRefusedAndHandlersDropTheirs) {
    auto probe = std::make_shared<gf::test::H2Probe>();
    auto headers = std::make_shared<http::BodyBudget>(http::BodyBudget::Limits{.capacity = 8u << 20, .floor = 0, .floor_reserve = 0});
    gf::test::TestServer server(gf::test::h2_test_router(probe),
                                {.connection_header_budget = 1u << 20, .header_budget = headers});
    H2FrameClient client(server.port(), {.index_fields = true});
    // Handlers that wait for bodies hold their heads meanwhile.
    std::vector<std::int32_t> ids;
    auto fields = amplified();
    fields.emplace_back("content-length", "3");
    for (int i = 0; i < 40; ++i) ids.push_back(client.request("POST", "/form", fields, false));
    // The connection's share holds this many such heads at most.
    const int most_taken = static_cast<int>((1u << 20) / (15 * 3900));
    auto resets = [&] { return std::count_if(ids.begin(), ids.end(), [&](auto id) { return client.streams[id].reset; }); };
    ASSERT_TRUE(client.pump([&] { return resets() >= 40 - most_taken; }, 10s)) << resets();
    std::vector<std::int32_t> taken;
    int refused = 0;
    for (auto id : ids) {
        const auto& st = client.streams[id];
        if (st.reset) {
            EXPECT_EQ(st.reset_code, static_cast<std::uint32_t>(NGHTTP2_REFUSED_STREAM)) << id;
            ++refused;
        } else {
            taken.push_back(id);
        }
    }
    EXPECT_GT(refused, 0);
    EXPECT_GT(taken.size(), 0u);
    EXPECT_LE(headers->held(), 1u << 20);
    // Bodies in: the handlers run and give their heads back.
    for (auto id : taken) client.data(id, "abc", true);
    ASSERT_TRUE(client.pump([&] {
        return std::all_of(taken.begin(), taken.end(), [&](auto id) { return client.streams[id].ended; });
    }, 10s));
    for (auto id : taken) EXPECT_EQ(client.streams[id].body, "3") << id;
    EXPECT_TRUE(gf::test::eventually([&] { return headers->held() == 0; }, 60s)) << headers->held();

    // An event stream needs nothing of its request once it is answered: its
    // head's room is free while it goes on.
    auto ticker = client.request("GET", "/ticker", amplified());
    ASSERT_TRUE(client.pump([&] { return client.streams[ticker].body.find("tick") != std::string::npos; }, 10s));
    EXPECT_TRUE(gf::test::eventually([&] { return headers->held() == 0; }, 60s)) << headers->held();
    const std::size_t seen = client.streams[ticker].body.size();
    ASSERT_TRUE(client.pump([&] { return client.streams[ticker].body.size() > seen; }, 10s));
    EXPECT_FALSE(client.streams[ticker].reset);
}

}  // namespace
