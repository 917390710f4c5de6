#pragma once
// The Kemono-family archive source: post API search and CDN image download.
#include "gf/client/http_client.hpp"
#include "gf/client/ratelimit.hpp"
#include "gf/client/settings.hpp"
#include "gf/client/source.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace gf::client {

struct KemonoInner {
    ClientConfig config;
    RateLimiter limiter;
    std::shared_ptr<HttpClient> api_client;
    // Images are fetched by several clients in turn, each on a client loop
    // of its own, so the copying of replies is not all one thread's.
    std::vector<std::shared_ptr<HttpClient>> image_clients;
    // Length of one second of retry wait; tests shorten it. Logged waits
    // stay in nominal milliseconds.
    std::chrono::milliseconds backoff_unit{1000};
    std::shared_ptr<std::atomic<std::size_t>> image_turn = std::make_shared<std::atomic<std::size_t>>(0);

    HttpClient& image_client() const {
        return *image_clients[image_turn->fetch_add(1, std::memory_order_relaxed) % image_clients.size()];
    }
};

struct LastGoodHost {
    std::mutex m;
    std::optional<std::string> host;
};

class KemonoSource final : public Source {
public:
    // Builds both HTTP clients (sharing one cookie jar); a client that cannot
    // be built gives the Transport error of transport_error_text.
    static Result<std::shared_ptr<KemonoSource>> create(asio::any_io_executor ex, ClientConfig config);

    KemonoSource(std::shared_ptr<KemonoInner> inner);

    std::string name() const override { return "kemono"; }
    SourceCapabilities capabilities() const override { return {true, true}; }
    SourceCapabilities capabilities_for(std::optional<std::string_view>) const override { return {true, true}; }
    std::vector<std::string> source_names() const override { return {"kemono"}; }
    std::uint64_t min_page_delay_ms() const override { return inner_->config.min_page_delay_ms; }

    asio::awaitable<Result<SearchPage>> search(SearchQuery query, std::uint64_t page) override;
    asio::awaitable<Result<FetchedImage>> fetch_image(const SourceItem& item, bool full_res) override;
    asio::awaitable<Result<ProbeOutcome>> probe(const std::string& url) override;

    const std::shared_ptr<KemonoInner>& inner() const { return inner_; }
    std::optional<std::string> last_good_host() const;

private:
    std::shared_ptr<KemonoInner> inner_;
    std::shared_ptr<LastGoodHost> last_good_;
};

}  // namespace gf::client
