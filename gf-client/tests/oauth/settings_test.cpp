// The OAuth sources' settings and their start-up hooks.
#include "oauth_fixture.hpp"

namespace gf::client::test {
namespace {

// Reads the OAuth sources' settings from environment variables, checks the origins, credentials
// and error texts that result, and then passes settings to the factories that build the sources.
// Two kinds of bad input are kept apart: a malformed origin makes the reader fail, while missing
// credentials leave the settings valid but the source unconfigured, and its factory then succeeds
// with a null pointer. The environment belongs to the whole process, so each ScopedEnv must still
// be alive when the reader runs.
TEST(OAuthSettings, OriginsAreValidatedLikeTheApiBase) {
    struct Case {
        const char* value;  // nullptr: unset
        std::string origin;  // empty: refused
        std::string error;
    };
    // Unset and blank values both fall back to the default. Others are trimmed and reduced to
    // their origin: the path goes, scheme and host become lowercase, and port 443 is dropped for
    // https.
    const Case cases[] = {
        {nullptr, "https://www.deviantart.com", ""},
        {"   ", "https://www.deviantart.com", ""},
        {"  http://127.0.0.1:8080  ", "http://127.0.0.1:8080", ""},
        {"HTTPS://DA.Example/some/path", "https://da.example", ""},
        {"ftp://da.example", "", "invalid URL for ftp://da.example: must be an http(s) URL with a host"},
        {"da.example", "", "invalid URL for da.example: relative URL without a base"},
        {"https://da.example:99999", "", "invalid URL for https://da.example:99999: invalid port number"},
        {"https://[::1", "", "invalid URL for https://[::1: invalid IPv6 address"},
        {"https://da.example:443/x", "https://da.example", ""},
    };
    for (const Case& c : cases) {
        ScopedEnv env("DEVIANTART_BASE_URL", c.value);
        auto s = read_deviantart_settings();
        if (c.origin.empty()) {
            ASSERT_FALSE(s) << c.value;
            EXPECT_EQ(s.error().text(), c.error);
        } else {
            ASSERT_TRUE(s) << c.value;
            EXPECT_EQ(s->origin, c.origin);
        }
    }
    {
        // A mailto address has a scheme, so it is not reported as relative; it fails because it is
        // not http(s) and has no host.
        ScopedEnv api("PIXIV_API_BASE_URL", "mailto:x@y");
        auto s = read_pixiv_settings();
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().text(), "invalid URL for mailto:x@y: must be an http(s) URL with a host");
    }
    {
        // Unset on purpose, so that a value from the developer's own environment cannot replace
        // the default expected below.
        ScopedEnv oauth("PIXIV_OAUTH_BASE_URL", nullptr);
        ScopedEnv api("PIXIV_API_BASE_URL", " http://localhost:9 ");
        ScopedEnv id("PIXIV_CLIENT_ID", nullptr);
        // Unlike the DeviantArt credentials, which are kept as stored, the pixiv secret is
        // trimmed.
        ScopedEnv secret("PIXIV_CLIENT_SECRET", " other ");
        auto s = read_pixiv_settings();
        ASSERT_TRUE(s);
        EXPECT_EQ(s->oauth_origin, "https://oauth.secure.pixiv.net");
        EXPECT_EQ(s->api_origin, "http://localhost:9");
        EXPECT_EQ(s->client_id, "MOBrBDS8blbauoSck0ZfDbtuzpyT");
        EXPECT_EQ(s->client_secret, "other");
    }
}

// Start-up stops with a message that names the setting that is wrong, not
// API_BASE_URL, which is fine.
TEST(OAuthSettings, BadOriginStopsStartUpNamingItsSetting) {
    struct Case {
        // Names the variable to set and also decides which of the two readers is called.
        const char* setting;
        const char* value;
        std::string message;
    };
    const Case cases[] = {
        {"DEVIANTART_BASE_URL", "ftp://da.example",
         "configuration: invalid URL for ftp://da.example: must be an http(s) URL with a host\n"
         "Set DEVIANTART_BASE_URL in config.env (e.g. https://www.deviantart.com)."},
        {"PIXIV_API_BASE_URL", "app-api.example",
         "configuration: invalid URL for app-api.example: relative URL without a base\n"
         "Set PIXIV_API_BASE_URL in config.env (e.g. https://app-api.pixiv.net)."},
        {"PIXIV_OAUTH_BASE_URL", "https://oauth.example:99999",
         "configuration: invalid URL for https://oauth.example:99999: invalid port number\n"
         "Set PIXIV_OAUTH_BASE_URL in config.env (e.g. https://oauth.secure.pixiv.net)."},
    };
    for (const Case& c : cases) {
        ScopedEnv env(c.setting, c.value);
        // Calling error() directly relies on each case being refused. The result is stored by
        // value because the settings object it comes from is a temporary that is gone after this
        // statement.
        auto error = std::string(c.setting) == "DEVIANTART_BASE_URL" ? read_deviantart_settings().error()
                                                                     : read_pixiv_settings().error();
        EXPECT_EQ(config_fatal_text(error), c.message);
    }
}

TEST(OAuthSettings, DeviantArtNeedsAllThreeCredentials) {
    struct Case {
        const char* id;
        const char* secret;
        const char* refresh;
        bool configured;
    };
    // Blankness is judged after trimming, so "  " counts as missing, yet " a " is accepted and
    // keeps its spaces. One missing value out of three is enough to leave the source unconfigured.
    const Case cases[] = {
        {"a", "b", "c", true},
        {"a", "b", "  ", false},
        {"a", nullptr, "c", false},
        {"", "b", "c", false},
        {" a ", "b", " c\n", true},
    };
    for (const Case& c : cases) {
        ScopedEnv id("DA_CLIENT_ID", c.id);
        ScopedEnv secret("DA_CLIENT_SECRET", c.secret);
        ScopedEnv refresh("DA_REFRESH_TOKEN", c.refresh);
        auto s = read_deviantart_settings();
        // Reading succeeds in the incomplete cases too; only the optional credentials are empty.
        ASSERT_TRUE(s);
        ASSERT_EQ(s->credentials.has_value(), c.configured) << (c.refresh ? c.refresh : "(unset)");
        if (c.configured) {
            // Kept exactly as stored: the token file compares the seed byte for byte.
            EXPECT_EQ(s->credentials->client_id, c.id);
            EXPECT_EQ(s->credentials->refresh_token, c.refresh);
        }
    }
}

TEST(OAuthSettings, FactoriesBuildOnlyConfiguredSources) {
    boost::asio::io_context io;
    gf::test::TempDir home;
    auto config = ClientConfig::defaults();

    // One factory object is called twice below. It looks at the config on each call, so adding the
    // refresh token in between is enough to turn the null result into a source.
    auto px = pixiv_source_factory(PixivSettings{});
    auto none = px(io.get_executor(), config, home.path());
    // This checks that the call did not fail; the null pointer inside is the separate sign that
    // the source is not configured.
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, nullptr);
    config.pixiv_refresh_token = "r";
    auto built = px(io.get_executor(), config, home.path());
    ASSERT_TRUE(built && *built);
    EXPECT_EQ((*built)->name(), "pixiv");
    EXPECT_EQ((*built)->min_page_delay_ms(), 400u);
    EXPECT_EQ((*built)->source_names(), std::vector<std::string>{"pixiv"});
    EXPECT_EQ((*built)->capabilities_for("kemono"), (SourceCapabilities{false, true}));

    // DeviantArt takes its credentials from its own settings, so the pixiv token now in the config
    // makes no difference.
    auto da_none = deviantart_source_factory(DeviantArtSettings{})(io.get_executor(), config, home.path());
    ASSERT_TRUE(da_none);
    EXPECT_EQ(*da_none, nullptr);

    // The rotated token of the app folder's file is picked up at construction.
    gf::test::write_file(home / "deviantart_token.txt", "seed\nrotated\n");
    DeviantArtSettings da;
    // The seed has to equal the first line of the file written above, or the rotated token on the
    // second line would be ignored. The origin is left at its default, which the two addresses
    // checked below are built from.
    da.credentials = DeviantArtSettings::Credentials{"id", "secret", "seed"};
    auto da_built = deviantart_source_factory(da)(io.get_executor(), config, home.path());
    ASSERT_TRUE(da_built && *da_built);
    // The cast reaches members that the Source interface does not offer; it is valid because this
    // factory builds a DeviantArtSource.
    auto& src = static_cast<DeviantArtSource&>(**da_built);
    EXPECT_EQ(src.name(), "deviantart");
    EXPECT_EQ(src.min_page_delay_ms(), 500u);
    EXPECT_EQ(src.web_root(), "https://www.deviantart.com/");
    EXPECT_EQ(src.api_base(), "https://www.deviantart.com/api/v1/oauth2");
    // The snapshot is a coroutine, so it has to be run on the io_context the source was built
    // with.
    auto state = gf::test::run_async(io, src.token().snapshot());
    EXPECT_EQ(state.refresh_token, "rotated");
    EXPECT_EQ(state.seed_token, "seed");
    EXPECT_EQ(state.token_path, home / "deviantart_token.txt");
    // Building the source only reads the file; no access token has been obtained yet.
    EXPECT_FALSE(state.access_token);
}

}  // namespace
}  // namespace gf::client::test
