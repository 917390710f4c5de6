#pragma once
// The DeviantArt token state: the refresh token in use (rotated by the site
// on refresh and kept in the token file), the access token and its expiry.
#include "source/deviantart/oauth_request.hpp"

#include "gf/async/mutex.hpp"
#include "gf/client/http_client.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace gf::client::deviantart {

struct TokenState {
    std::string refresh_token;  // sent with the next refresh
    std::string seed_token;     // DA_REFRESH_TOKEN as configured; first line of the token file
    std::optional<std::string> access_token;
    std::optional<std::filesystem::path> token_path;
    std::chrono::steady_clock::time_point expires_at;
    // Set once the site refused the refresh token: every later request gets
    // this error instead of another refused refresh.
    std::optional<ClientError> refused;
    // A rotated refresh token the token file does not hold yet: it is used
    // from memory and written again before the next request after
    // `next_save`, so that the next start does not begin from a token the
    // site no longer takes.
    bool unsaved = false;
    std::chrono::steady_clock::time_point next_save;
};

struct OAuthClient {
    std::string token_url;  // the site origin followed by "/oauth2/token"
    std::string client_id;
    std::string client_secret;
};

inline constexpr std::chrono::seconds kRefreshMargin{120};
inline constexpr std::chrono::seconds kDefaultLifetime{3600};

class Token final : public oauth::TokenHolder {
public:
    // `client` must follow no redirects: the form carries the client secret.
    Token(std::shared_ptr<HttpClient> client, OAuthClient oauth, TokenState initial);

    asio::awaitable<Result<std::string>> access_token(RateLimiter& limiter, const oauth::ApiSite& site) override;
    asio::awaitable<void> forget() override;

    // A copy, taken under the lock (tests and start-up).
    asio::awaitable<TokenState> snapshot();

    // Why the rotated refresh token is not saved, while it is not.
    std::optional<std::string> save_problem() const;

    // How long a failed save waits before the next try.
    std::chrono::milliseconds save_retry{30000};

private:
    asio::awaitable<Result<void>> refresh(TokenState& s, RateLimiter& limiter, const oauth::ApiSite& site);
    void save(TokenState& s);

    std::shared_ptr<HttpClient> client_;
    OAuthClient oauth_;
    gf::async::MutexCell<TokenState> state_;
    mutable std::mutex problem_mu_;
    std::optional<std::string> save_problem_;  // guarded by problem_mu_
};

}  // namespace gf::client::deviantart
