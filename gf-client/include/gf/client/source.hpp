#pragma once
// The interface every image source implements (and MultiSource).
// A source is built once, shared by reference counting and used by any
// number of tasks at once; its mutable state sits behind its own locks.
#include "gf/client/errors.hpp"
#include "gf/client/records.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gf::client {

namespace asio = boost::asio;

template <typename T>
using Result = std::expected<T, ClientError>;

class Source {
public:
    virtual ~Source() = default;

    virtual std::string name() const = 0;
    virtual SourceCapabilities capabilities() const = 0;
    virtual SourceCapabilities capabilities_for(std::optional<std::string_view> source) const = 0;
    virtual std::vector<std::string> source_names() const = 0;
    virtual std::uint64_t min_page_delay_ms() const = 0;

    // The query is taken by value; the hit and the URL of the other two must
    // outlive the awaited operation. All three are cancellable: a cancelled
    // operation aborts its transfer at once.
    virtual asio::awaitable<Result<SearchPage>> search(SearchQuery query, std::uint64_t page) = 0;
    virtual asio::awaitable<Result<FetchedImage>> fetch_image(const SourceItem& item, bool full_res) = 0;
    virtual asio::awaitable<Result<ProbeOutcome>> probe(const std::string& url) = 0;

    // What is wrong with the source now though it still works (a credential
    // it could not save, say), for the sources listing and each run's log.
    virtual std::vector<std::string> warnings() const { return {}; }
};

}  // namespace gf::client
