/*
 * Answers capability queries from a map that a test fills in, while its search yields an empty
 * page and its fetch and probe fail, so no network is touched.
 */
#pragma once
// A Source that only answers capability questions, for planning tests.
#include "gf/client/source.hpp"

#include <boost/asio/awaitable.hpp>

#include <map>

namespace gf::curator::test {

namespace asio = boost::asio;

class StubSource : public client::Source {
public:
    // Capabilities by source name; an unnamed query gets `fallback`.
    std::map<std::string, client::SourceCapabilities> caps;
    // Also the answer for a name that is not in caps, so a test lists just the sources that
    // differ.
    client::SourceCapabilities fallback{true, true};

    std::string name() const override { return "stub"; }
    client::SourceCapabilities capabilities() const override { return fallback; }
    client::SourceCapabilities capabilities_for(std::optional<std::string_view> s) const override {
        if (!s) return fallback;
        auto it = caps.find(std::string(*s));
        return it == caps.end() ? fallback : it->second;
    }
    // The names come from the map's keys, hence sorted and without duplicates, whatever order a
    // test added them in.
    std::vector<std::string> source_names() const override {
        std::vector<std::string> out;
        for (auto& [k, v] : caps) out.push_back(k);
        return out;
    }
    std::uint64_t min_page_delay_ms() const override { return 0; }
    asio::awaitable<client::Result<client::SearchPage>> search(client::SearchQuery, std::uint64_t) override {
        co_return client::SearchPage{};
    }
    // Fails with a transport error, as probe does, so a test that strays into downloading gets an
    // error and not made-up data.
    asio::awaitable<client::Result<client::FetchedImage>> fetch_image(const client::SourceItem&, bool) override {
        co_return std::unexpected(client::ClientError::transport("stub"));
    }
    asio::awaitable<client::Result<client::ProbeOutcome>> probe(const std::string&) override {
        co_return std::unexpected(client::ClientError::transport("stub"));
    }
};

}  // namespace gf::curator::test
