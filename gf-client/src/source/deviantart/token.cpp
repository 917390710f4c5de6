/*
 * Hands out DeviantArt access tokens and refreshes them with the stored refresh token. A request
 * locks the state, retries an overdue save, refreshes if the access token is missing or close to
 * expiry, and gets a copy of the token. A refresh may bring a new refresh token, which is written
 * to the token file; if that fails, it stays in use from memory and a message is kept for display.
 * That message has its own mutex, apart from the state lock, and a refusal by the site is
 * remembered and ends all further refreshes.
 */
#include "source/deviantart/token.hpp"

#include "source/deviantart/token_file.hpp"

#include "gf/client/source/deviantart_records.hpp"
#include "gf/client/text.hpp"
#include "gf/log/log.hpp"

#include <fmt/format.h>

namespace gf::client::deviantart {

namespace {

constexpr std::string_view kTarget = "gf_client::source::deviantart";

ClientError unavailable() { return ClientError::auth("deviantart access token unavailable"); }

constexpr std::string_view kRemedy =
    "the refresh token is no longer accepted; run py/deviantart_token.py again, put the new DA_REFRESH_TOKEN in .env "
    "and restart";

}  // namespace

Token::Token(std::shared_ptr<HttpClient> client, OAuthClient oauth, TokenState initial)
    : client_(std::move(client)), oauth_(std::move(oauth)), state_(std::move(initial)) {}

// The state lock is held across the whole refresh, so requests arriving meanwhile wait and then
// find the new token instead of sending the same refresh token again.
asio::awaitable<Result<std::string>> Token::access_token(RateLimiter& limiter, const oauth::ApiSite& site) {
    auto lock = state_.lock();
    auto s = co_await std::move(lock);
    if (s->refused) co_return std::unexpected(*s->refused);
    const auto now = std::chrono::steady_clock::now();
    // Saves are retried on the back of a request, not by a timer, and another failure does not
    // fail the request.
    if (s->unsaved && now >= s->next_save) save(*s);
    // The margin replaces a token early: one granted for 3600 s is refreshed from second 3480 on.
    // One granted for 120 s or less serves the call that fetched it, and the next call refreshes
    // again.
    if (!s->access_token || s->expires_at <= now + kRefreshMargin) {
        auto op = refresh(*s, limiter, site);
        Result<void> r = co_await std::move(op);
        if (!r) co_return std::unexpected(std::move(r.error()));
    }
    if (!s->access_token) co_return std::unexpected(unavailable());
    co_return *s->access_token;
}

asio::awaitable<void> Token::forget() {
    auto lock = state_.lock();
    auto s = co_await std::move(lock);
    // The refresh token and a remembered refusal stay, so the next access_token call refreshes or
    // returns that refusal.
    s->access_token.reset();
}

// Runs with the state lock held and needs token_path to be set: refresh tests it, and the retry
// depends on unsaved, which is set only here. The file is written before problem_mu_ is taken, so
// save_problem does not wait for the disk.
void Token::save(TokenState& s) {
    auto written = write_token_file(*s.token_path, s.seed_token, s.refresh_token);
    std::lock_guard lock(problem_mu_);
    if (written) {
        if (s.unsaved) gf::log::info(kTarget, "deviantart: rotated refresh token saved", {{"file", s.token_path->string()}});
        s.unsaved = false;
        save_problem_.reset();
        return;
    }
    s.next_save = std::chrono::steady_clock::now() + save_retry;
    // Read before the flag is set, so a run of failed saves logs one warning rather than one per
    // retry.
    const bool first = !s.unsaved;
    s.unsaved = true;
    save_problem_ = fmt::format(
        "the rotated refresh token could not be saved ({}); it is used from memory and saved again every {} s, but a "
        "restart before it is saved needs a new DA_REFRESH_TOKEN (py/deviantart_token.py)",
        written.error(), std::chrono::duration_cast<std::chrono::seconds>(save_retry).count());
    if (first) gf::log::warn(kTarget, "deviantart: could not persist rotated refresh token", {{"error", written.error()}});
}

std::optional<std::string> Token::save_problem() const {
    std::lock_guard lock(problem_mu_);
    return save_problem_;
}

asio::awaitable<TokenState> Token::snapshot() {
    auto lock = state_.lock();
    auto s = co_await std::move(lock);
    co_return *s;
}

asio::awaitable<Result<void>> Token::refresh(TokenState& s, RateLimiter& limiter, const oauth::ApiSite& site) {
    HttpRequest req;
    req.method = "POST";
    req.url = oauth_.token_url;
    req.headers.emplace_back("content-type", "application/x-www-form-urlencoded");
    req.body = oauth::form_body({{"grant_type", "refresh_token"},
                                 {"client_id", oauth_.client_id},
                                 {"client_secret", oauth_.client_secret},
                                 {"refresh_token", s.refresh_token}});
    auto op = oauth::send_token_request(*client_, limiter, site, std::move(req));
    auto reply = co_await std::move(op);
    if (!reply) co_return std::unexpected(transport_error_text(reply.error()));
    // Tested before the general status check, which would report a 400 or 401 without remembering
    // it. Transport errors and other statuses leave the state as it was, so a later request can
    // try again.
    if (oauth::refresh_refused(reply->status)) {
        s.refused = oauth::refused_refresh(site, reply->status, reply->body, kRemedy);
        co_return std::unexpected(*s.refused);
    }
    if (reply->status < 200 || reply->status > 299)
        co_return std::unexpected(ClientError::upstream(
            reply->status, "deviantart token refresh failed: " + oauth::body_preview(reply->body)));

    auto parsed = read_token_response(reply->body);
    if (!parsed) co_return std::unexpected(ClientError::parse("deviantart token response: " + parsed.error()));
    TokenResponse& t = *parsed;
    // This comes before the access token is examined, since an error reply without one would
    // otherwise be reported merely as unavailable and the refusal would not be kept.
    if (t.status && *t.status == "error") {
        // The site's own word that the refresh token is refused, in a 2xx.
        s.refused = ClientError::auth(
            fmt::format("deviantart auth error: {} (refresh token may be expired — re-run py/deviantart_token.py)",
                        truncate_chars(t.error_description.value_or(""), kPreviewChars)));
        co_return std::unexpected(*s.refused);
    }

    // A rotated refresh token replaces the old one at the site, so it is kept
    // even when the same reply brings no usable access token.
    if (t.refresh_token && !t.refresh_token->empty()) {
        // Compared before the assignment, after which the two would match. The assignment in turn
        // precedes the save, which writes s.refresh_token; an unchanged token causes no write.
        const bool rotated = *t.refresh_token != s.refresh_token;
        s.refresh_token = std::move(*t.refresh_token);
        if (rotated && s.token_path) save(s);
    }
    if (t.access_token.empty()) co_return std::unexpected(unavailable());
    // Expiry and token change only here, after all checks, and the lifetime counts from the
    // arrival of the reply. A grant of 10 s is used as 60 s, and a reply without expires_in as
    // 3600 s.
    s.expires_at = std::chrono::steady_clock::now() + (t.expires_in ? oauth::granted_lifetime(*t.expires_in) : kDefaultLifetime);
    s.access_token = std::move(t.access_token);
    co_return Result<void>{};
}

}  // namespace gf::client::deviantart
