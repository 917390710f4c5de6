/*
 * Builds a DeviantArt or Pixiv source whose origins lead to a fake server, and drives its
 * coroutines to completion on an io_context owned by the fixture. A test registers token and API
 * replies, calls make(), awaits calls through run(), and then reads the recorded requests back to
 * see what was sent. The server lives in the shared base because the derived fixtures derive their
 * origins from it while they are being constructed. Free helpers build token replies, creator
 * queries and replies with extra headers, and a scope guard changes environment variables and puts
 * them back.
 */
#pragma once
// The two OAuth sources pointed at fake sites on loopback: the site itself
// (token endpoint and API) on one host name, images and redirect targets on
// others of the same fake server. Like the real sites, the fake APIs refuse
// every request that lacks the access token their token endpoint issued last.
#include "gf/client/source/deviantart.hpp"
#include "gf/client/source/pixiv.hpp"
#include "source/deviantart/token.hpp"
#include "source/pixiv/token.hpp"

#include "support/fake_upstream.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace gf::client::test {

using gf::test::FakeReply;
using gf::test::RecordedRequest;

inline std::string header_of(const RecordedRequest& r, const std::string& name) { return r.header(name); }
// Tests for presence, not value, so a test can state that a header such as authorization was not
// sent at all.
inline bool has_header(const RecordedRequest& r, const std::string& name) { return r.headers.count(name) > 0; }

struct OAuthFixture {
    boost::asio::io_context io;
    gf::test::FakeUpstream up;

    // Turns an awaitable into a plain call, so test bodies can use its result directly.
    template <typename T>
    T run(boost::asio::awaitable<T> aw) {
        return gf::test::run_async(io, std::move(aw));
    }
};

struct DeviantArtFixture : OAuthFixture {
    gf::test::TempDir home{"gf-oauth-da"};
    std::string site = up.origin("da.localhost");
    // Token endpoint and API share one host here, so the guard is limited to paths under /api/;
    // otherwise it would cover the token endpoint too.
    gf::test::FakeBearerSite bearer{up, "da.localhost", "/oauth2/token", "da.localhost", "/api/",
                                    gf::test::FakeBearerSite::deviantart()};

    std::filesystem::path token_file() const { return home / "deviantart_token.txt"; }

    // Pacing shorter than the site's own keeps the suite quick; tests of the
    // pacing itself ask for the real interval.
    std::shared_ptr<DeviantArtSource> make(std::string refresh = "seed-token",
                                           std::chrono::milliseconds pacing = std::chrono::milliseconds(40)) {
        // Besides the pacing, the backoff unit is cut to 5 ms once the source exists, so tests
        // that go through retries do not wait for real delays.
        DeviantArtSettings s;
        s.origin = site;
        s.pacing = pacing;
        // The secret contains "&", the separator of form bodies, so it only arrives intact if the
        // sender escapes it.
        s.credentials = DeviantArtSettings::Credentials{"client-1", "s3cret&key", std::move(refresh)};
        auto src = DeviantArtSource::create(io.get_executor(), s, token_file());
        // Fatal gtest assertions cannot be used in a function that returns a value, so a failed
        // creation throws and the error text reaches the test report.
        if (!src) throw std::runtime_error(src.error().text());
        (*src)->backoff_unit = std::chrono::milliseconds(5);
        return *src;
    }

    void token_reply(FakeReply r) { up.on("da.localhost", "/oauth2/token", std::move(r)); }
    // Callers give the path after the API prefix: "/x" is served as /api/v1/oauth2/x, which falls
    // under the /api/ paths guarded by bearer.
    void api(std::string path, FakeReply r) { up.on("da.localhost", "/api/v1/oauth2" + path, std::move(r)); }
    void api_sequence(std::string path, std::vector<FakeReply> r) {
        up.on_sequence("da.localhost", "/api/v1/oauth2" + path, std::move(r));
    }
    std::vector<RecordedRequest> token_posts() const { return up.requests_to("/oauth2/token"); }
    std::vector<RecordedRequest> api_calls(const std::string& path) const {
        return up.requests_to("/api/v1/oauth2" + path);
    }
};

// Passing nullopt leaves the key out entirely instead of writing null, so a reply can lack a
// lifetime or a new refresh token.
inline FakeReply da_token(std::string access, std::optional<std::string> refresh = std::nullopt,
                          std::optional<int> expires_in = 3600) {
    boost::json::object o;
    o["access_token"] = access;
    if (expires_in) o["expires_in"] = *expires_in;
    if (refresh) o["refresh_token"] = *refresh;
    o["status"] = "success";
    return FakeReply::json(boost::json::serialize(o));
}

struct PixivFixture : OAuthFixture {
    std::string oauth = up.origin("oauth.localhost");
    std::string api_origin = up.origin("api.localhost");
    // The API has a host of its own, so the guard can cover every path on it.
    gf::test::FakeBearerSite bearer{up, "oauth.localhost", "/auth/token", "api.localhost", "/",
                                    gf::test::FakeBearerSite::pixiv()};

    // The refresh token goes to create() as a separate argument, and no token file is involved,
    // unlike in the DeviantArt fixture.
    std::shared_ptr<PixivSource> make(std::string refresh = "px-refresh",
                                      std::chrono::milliseconds pacing = std::chrono::milliseconds(40)) {
        PixivSettings s;
        s.pacing = pacing;
        s.oauth_origin = oauth;
        s.api_origin = api_origin;
        auto src = PixivSource::create(io.get_executor(), s, std::move(refresh));
        if (!src) throw std::runtime_error(src.error().text());
        (*src)->backoff_unit = std::chrono::milliseconds(5);
        return *src;
    }

    void token_reply(FakeReply r) { up.on("oauth.localhost", "/auth/token", std::move(r)); }
    void api(std::string path, FakeReply r) { up.on("api.localhost", path, std::move(r)); }
    void api_sequence(std::string path, std::vector<FakeReply> r) { up.on_sequence("api.localhost", path, std::move(r)); }
    std::vector<RecordedRequest> token_posts() const { return up.requests_to("/auth/token"); }
};

// The text is pasted in without escaping, so access must not contain quotes or backslashes. The
// refresh token in the reply differs from the one make() passes in.
inline FakeReply px_token(std::string access, int expires_in = 3600) {
    return FakeReply::json(R"({"access_token":")" + access + R"(","expires_in":)" + std::to_string(expires_in) +
                           R"(,"refresh_token":"ignored"})");
}

// The id stays text, so a test can also pass one that is not a number.
inline SearchQuery by_creator(std::string service, std::string id) {
    SearchQuery q;
    q.creator = CreatorScope{std::move(service), std::move(id)};
    return q;
}

// Takes the reply by value and returns it, so the caller's reply is not changed when passed as a
// copy.
inline FakeReply with_header(FakeReply r, std::string name, std::string value) {
    r.headers.emplace_back(std::move(name), std::move(value));
    return r;
}

// Sets (or with nullptr unsets) an environment variable for one scope.
class ScopedEnv {
public:
    // The old value is copied before the change, because setenv may invalidate the pointer getenv
    // returned. A variable set to "" is remembered as an empty string, and an unset one as
    // nullopt.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // Restores the exact earlier state: a variable that did not exist is removed again, not left
    // empty. Nested guards on one name unwind correctly because they are destroyed in reverse
    // order.
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    // A copy would restore the variable a second time, possibly after a later change.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Owns its text, since the destructor needs the name after the caller's pointer may have gone.
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace gf::client::test
