#pragma once
// The DeviantArt source: the OAuth API as an application holding a user's
// refresh token. Searches a creator's gallery, a tag or the daily
// deviations; downloads images with the site as referer.
#include "gf/client/errors.hpp"
#include "gf/client/http_client.hpp"
#include "gf/client/ratelimit.hpp"
#include "gf/client/settings.hpp"
#include "gf/client/source.hpp"
#include "gf/client/startup.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/value.hpp>

#include <chrono>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace gf::client {

namespace deviantart {
class Token;
struct TokenState;
}  // namespace deviantart

inline constexpr std::string_view kDeviantArtDefaultOrigin = "https://www.deviantart.com";
inline constexpr std::string_view kDeviantArtTokenFile = "deviantart_token.txt";

struct DeviantArtSettings {
    std::string origin = std::string(kDeviantArtDefaultOrigin);  // DEVIANTART_BASE_URL, as "scheme://host[:port]"
    // DA_CLIENT_ID, DA_CLIENT_SECRET, DA_REFRESH_TOKEN exactly as stored;
    // absent unless all three are set.
    struct Credentials {
        std::string client_id;
        std::string client_secret;
        std::string refresh_token;
    };
    std::optional<Credentials> credentials;
    // The spacing of every request to the site, token requests included;
    // fixed in production, shortened by tests.
    std::chrono::milliseconds pacing{500};
};

// Reads DEVIANTART_BASE_URL (validated like API_BASE_URL; a bad value is a
// start-up error) and the three DeviantArt credentials.
std::expected<DeviantArtSettings, ConfigError> read_deviantart_settings();

class DeviantArtSource final : public Source {
public:
    // Builds the two HTTP clients (API requests follow redirects themselves,
    // image downloads let the client follow them) and reads the token file;
    // the error is the client's failure, for the "deviantart disabled" warning.
    static Result<std::shared_ptr<DeviantArtSource>> create(asio::any_io_executor ex, const DeviantArtSettings& settings,
                                                            std::filesystem::path token_file);
    ~DeviantArtSource() override;

    std::string name() const override { return "deviantart"; }
    SourceCapabilities capabilities() const override { return {false, true}; }
    SourceCapabilities capabilities_for(std::optional<std::string_view>) const override { return capabilities(); }
    std::vector<std::string> source_names() const override { return {"deviantart"}; }
    std::uint64_t min_page_delay_ms() const override { return 500; }
    asio::awaitable<Result<SearchPage>> search(SearchQuery query, std::uint64_t page) override;
    asio::awaitable<Result<FetchedImage>> fetch_image(const SourceItem& item, bool full_res) override;
    asio::awaitable<Result<ProbeOutcome>> probe(const std::string& url) override;
    std::vector<std::string> warnings() const override;

    // One paced, authenticated GET of a full API URL; the reply as JSON.
    asio::awaitable<Result<boost::json::value>> deviantart_get(std::string url);

    const std::string& api_base() const { return api_base_; }  // origin + "/api/v1/oauth2"
    const std::string& web_root() const { return web_root_; }  // origin + "/"
    deviantart::Token& token() { return *token_; }

    // The unit of the retry backoff (2, 4, 8 units); tests shrink it.
    std::chrono::milliseconds backoff_unit{1000};

private:
    DeviantArtSource() = default;

    std::string origin_;
    std::string api_base_;
    std::string web_root_;
    std::unique_ptr<RateLimiter> limiter_;
    std::shared_ptr<HttpClient> api_client_;
    std::shared_ptr<HttpClient> client_;
    std::unique_ptr<deviantart::Token> token_;
};

// The start-up hook: a null source when the credentials are not all set.
OptionalSourceFactory deviantart_source_factory(DeviantArtSettings settings);

}  // namespace gf::client
