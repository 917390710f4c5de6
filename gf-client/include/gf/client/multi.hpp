#pragma once
// The one Source the rest of the program holds: routes searches by the
// query's source name, downloads by the hit id's head, probes by URL host.
#include "gf/client/source.hpp"

#include <map>
#include <memory>
#include <string>

namespace gf::client {

using SourceMap = std::map<std::string, std::shared_ptr<Source>>;

class MultiSource final : public Source {
public:
    // Refused with "MultiSource default `{}` not in sources map".
    static std::expected<std::shared_ptr<MultiSource>, std::string> create(SourceMap sources, std::string default_source);

    const std::string& default_source() const { return default_; }
    const SourceMap& sources() const { return sources_; }

    std::string name() const override { return "multi"; }
    SourceCapabilities capabilities() const override;
    SourceCapabilities capabilities_for(std::optional<std::string_view> source) const override;
    std::vector<std::string> source_names() const override;
    std::uint64_t min_page_delay_ms() const override;
    asio::awaitable<Result<SearchPage>> search(SearchQuery query, std::uint64_t page) override;
    asio::awaitable<Result<FetchedImage>> fetch_image(const SourceItem& item, bool full_res) override;
    asio::awaitable<Result<ProbeOutcome>> probe(const std::string& url) override;
    // Each member's, after its name.
    std::vector<std::string> warnings() const override;

    // Which source a probe of this URL goes to (before the default fallback).
    static std::optional<std::string> probe_route(std::string_view url);

private:
    MultiSource(SourceMap sources, std::string def) : sources_(std::move(sources)), default_(std::move(def)) {}
    Source& pick(const std::string& name) const;
    SourceMap sources_;
    std::string default_;
};

}  // namespace gf::client
