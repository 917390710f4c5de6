/*
 * Drives the settings reader through the process environment and checks the resulting config or
 * the exact error text. Each test that reads settings first clears the names it could inherit from
 * the shell, then sets its own values with scoped guards, and only then calls read_client_config.
 * Those guards must outlive the read, because the environment is the sole input. The tables fix
 * which values are refused and which are corrected, while the flag, node and source name parsers
 * are also called directly with plain strings.
 */
#include "gf/client/settings.hpp"
#include "gf/client/startup.hpp"

#include "client_fixture.hpp"

#include <gtest/gtest.h>

using namespace gf::client;
using gf::client::test::ScopedEnv;

namespace {

// These are the names the tests below set or expect at their default. A setting left out of this
// list would keep whatever the developer's shell or the build machine exports, and
// DefaultsWithNothingSet could then fail on one machine only.
const char* kAll[] = {"API_BASE_URL",  "CDN_BASE_URL",      "REQUEST_TIMEOUT_SECS", "IMAGE_FETCH_TIMEOUT_SECS",
                      "CDN_NODES",     "SKIP_THUMBNAIL",    "MAX_RETRIES",          "MIN_PAGE_DELAY_MS",
                      "PIXIV_REFRESH_TOKEN", "DEFAULT_SOURCE"};

// Declare this before a test's own ScopedEnv values. Locals are destroyed in reverse order, so the
// test's values go first and these guards go last; declared later, it would clear the values the
// test had just set.
struct CleanEnv {
    // The guards sit behind pointers, so growth of the vector moves pointers and leaves each guard
    // where it was built. The names are distinct, so the order in which the guards are destroyed
    // does not matter.
    std::vector<std::unique_ptr<ScopedEnv>> saved;
    CleanEnv() {
        for (auto n : kAll) saved.push_back(std::make_unique<ScopedEnv>(n, nullptr));
    }
};

}  // namespace

TEST(ClientSettings, DefaultsWithNothingSet) {
    CleanEnv clean;
    auto c = read_client_config();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->api_base_url.buffer(), "https://kemono.cr");
    // An unset image base stays empty instead of being filled from the API base, so code using it
    // has to handle the empty case.
    EXPECT_FALSE(c->cdn_base_url);
    EXPECT_EQ(c->request_timeout_secs, 30u);
    EXPECT_EQ(c->image_fetch_timeout_secs, 45u);
    EXPECT_EQ(c->cdn_nodes, (std::vector<std::uint8_t>{1, 2, 3, 4}));
    EXPECT_FALSE(c->skip_thumbnail);
    EXPECT_EQ(c->max_retries, 3u);
    EXPECT_EQ(c->min_page_delay_ms, 750u);
    EXPECT_FALSE(c->pixiv_refresh_token);
    EXPECT_EQ(c->default_source, "kemono");
}

// Input that is untidy or out of bounds but still readable is corrected instead of refused: blanks
// around a value are trimmed, and the URL's host and the source name are lower-cased.
TEST(ClientSettings, AcceptedValues) {
    CleanEnv clean;
    ScopedEnv a("API_BASE_URL", "  https://Mirror.Example:8443/base  ");
    ScopedEnv b("CDN_BASE_URL", "gopher://cdn.example");
    // Zero is raised to the minimum of one second, whereas the page delay below accepts zero as it
    // is.
    ScopedEnv c("REQUEST_TIMEOUT_SECS", "0");
    ScopedEnv d("IMAGE_FETCH_TIMEOUT_SECS", "+30");
    // Bad entries are dropped one at a time: x is no number, 300 does not fit in 8 bits and the
    // fourth is blank, which leaves 3 and 7.
    ScopedEnv e("CDN_NODES", "3, x, 300, ,7");
    ScopedEnv f("SKIP_THUMBNAIL", "On");
    ScopedEnv g("MAX_RETRIES", "25");
    ScopedEnv h("MIN_PAGE_DELAY_MS", "0");
    ScopedEnv i("PIXIV_REFRESH_TOKEN", "  tok  ");
    ScopedEnv j("DEFAULT_SOURCE", "  Pixiv ");
    auto cfg = read_client_config();
    // The streamed error text is evaluated only when the assertion fails, so a successful result
    // is not asked for an error it does not hold.
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_EQ(cfg->api_base_url.buffer(), "https://mirror.example:8443/base");
    ASSERT_TRUE(cfg->cdn_base_url);
    EXPECT_EQ(cfg->request_timeout_secs, 1u);
    EXPECT_EQ(cfg->image_fetch_timeout_secs, 30u);
    EXPECT_EQ(cfg->cdn_nodes, (std::vector<std::uint8_t>{3, 7}));
    EXPECT_TRUE(cfg->skip_thumbnail);
    EXPECT_EQ(cfg->max_retries, 10u);
    EXPECT_EQ(cfg->min_page_delay_ms, 0u);
    EXPECT_EQ(cfg->pixiv_refresh_token, "tok");
    EXPECT_EQ(cfg->default_source, "pixiv");
}

// A refused value fails the whole read instead of falling back to the default. Number errors name
// the setting but leave out the value, while URL errors quote the value and give a reason.
TEST(ClientSettings, RejectedValuesNameTheSetting) {
    struct Case {
        const char* name;
        const char* value;
        const char* text;
    } cases[] = {
        {"API_BASE_URL", "ftp://files.example", "invalid URL for ftp://files.example: must be an http(s) URL with a host"},
        {"API_BASE_URL", "kemono.cr", "invalid URL for kemono.cr: relative URL without a base"},
        {"REQUEST_TIMEOUT_SECS", "30s", "invalid value for setting REQUEST_TIMEOUT_SECS"},
        {"REQUEST_TIMEOUT_SECS", "-1", "invalid value for setting REQUEST_TIMEOUT_SECS"},
        {"REQUEST_TIMEOUT_SECS", "3 0", "invalid value for setting REQUEST_TIMEOUT_SECS"},
        {"IMAGE_FETCH_TIMEOUT_SECS", "+", "invalid value for setting IMAGE_FETCH_TIMEOUT_SECS"},
        {"MAX_RETRIES", "123456789012", "invalid value for setting MAX_RETRIES"},
        {"MIN_PAGE_DELAY_MS", "fast", "invalid value for setting MIN_PAGE_DELAY_MS"},
        // One past the 64-bit range of the unsigned settings.
        {"REQUEST_TIMEOUT_SECS", "18446744073709551616", "invalid value for setting REQUEST_TIMEOUT_SECS"},
        {"IMAGE_FETCH_TIMEOUT_SECS", "18446744073709551616", "invalid value for setting IMAGE_FETCH_TIMEOUT_SECS"},
        {"MIN_PAGE_DELAY_MS", "18446744073709551616", "invalid value for setting MIN_PAGE_DELAY_MS"},
        {"MAX_RETRIES", "4294967296", "invalid value for setting MAX_RETRIES"},
    };
    for (auto& c : cases) {
        // Built afresh for each case, so the bad value of the case before cannot be the one
        // reported.
        CleanEnv clean;
        ScopedEnv v(c.name, c.value);
        auto cfg = read_client_config();
        ASSERT_FALSE(cfg) << c.name << "=" << c.value;
        EXPECT_EQ(cfg.error().text(), c.text);
        // Reads the environment a second time, so v must still be alive here. The startup form
        // puts a prefix before the same text and adds the API_BASE_URL hint, whichever setting was
        // at fault.
        auto fatal = load_client_config();
        ASSERT_FALSE(fatal);
        EXPECT_EQ(fatal.error(), std::string("configuration: ") + c.text +
                                     "\nSet API_BASE_URL in config.env (e.g. https://kemono.cr).");
    }
}

// A value of blanks only counts as unset. That differs from a lone "+", which is refused as a
// number.
TEST(ClientSettings, BlankMeansDefault) {
    CleanEnv clean;
    ScopedEnv a("API_BASE_URL", "   ");
    ScopedEnv b("MAX_RETRIES", " ");
    auto c = read_client_config();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->api_base_url.buffer(), "https://kemono.cr");
    EXPECT_EQ(c->max_retries, 3u);
}

// Only the four accepted words switch a flag on, in upper or lower case; other text reads as off
// and raises no error, even "y" or "enabled".
TEST(ClientSettings, FlagsAndNodes) {
    for (auto t : {"1", "on", "YES", "True"}) EXPECT_TRUE(parse_flag(t)) << t;
    for (auto f : {"y", "enabled", "2", "0", "off", ""}) EXPECT_FALSE(parse_flag(f)) << f;
    // With no usable entry left, the default nodes come back, so the caller does not get an empty
    // list here.
    EXPECT_EQ(parse_cdn_nodes("x"), (std::vector<std::uint8_t>{1, 2, 3, 4}));
    // Order and duplicates are kept, so a node listed twice appears twice in the result.
    EXPECT_EQ(parse_cdn_nodes("2,2"), (std::vector<std::uint8_t>{2, 2}));
    EXPECT_EQ(parse_cdn_nodes("+5,-1,256,0"), (std::vector<std::uint8_t>{5, 0}));
    // Only ASCII letters are lowered; the accented capital passes through unchanged.
    EXPECT_EQ(normalize_source_name("DeviantArt-É"), "deviantart-É");
}

// The largest 64-bit value, 18446744073709551615, must come through exactly. The rejection table
// above holds the same number plus one.
TEST(ClientSettings, UnsignedSettingsAtTheirLimits) {
    CleanEnv clean;
    ScopedEnv a("REQUEST_TIMEOUT_SECS", "18446744073709551615");
    // Needs more than 32 bits, so a narrower type anywhere on the way would change it.
    ScopedEnv b("IMAGE_FETCH_TIMEOUT_SECS", "9999999999");
    ScopedEnv c("MIN_PAGE_DELAY_MS", "+18446744073709551615");
    // The largest 32-bit value still parses and is then capped to 10. One more, 4294967296, is
    // refused in the table above, so the range check comes before the cap.
    ScopedEnv d("MAX_RETRIES", "4294967295");
    auto cfg = read_client_config();
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_EQ(cfg->request_timeout_secs, 18446744073709551615u);
    EXPECT_EQ(cfg->image_fetch_timeout_secs, 9999999999u);
    EXPECT_EQ(cfg->min_page_delay_ms, 18446744073709551615u);
    EXPECT_EQ(cfg->max_retries, 10u);
}

TEST(ClientSettings, UrlReasonsFollowTheStandard) {
    struct Case {
        const char* name;
        const char* value;
        const char* reason;  // nullptr: accepted, giving `parsed`
        // Compared with the whole stored URL, so it also shows what is left alone: no slash is
        // added to an empty path, and the case of the path is kept.
        const char* parsed;
    };
    const Case cases[] = {
        {"API_BASE_URL", "http://a:99999", "invalid port number", nullptr},
        {"API_BASE_URL", "http://a:65536", "invalid port number", nullptr},
        {"API_BASE_URL", "http://a:8o", "invalid port number", nullptr},
        {"API_BASE_URL", "http://a:-1", "invalid port number", nullptr},
        {"API_BASE_URL", "http://a:65535", nullptr, "http://a:65535"},
        {"API_BASE_URL", "http://a:0", nullptr, "http://a:0"},
        {"API_BASE_URL", "http://a:00080/x", nullptr, "http://a/x"},
        {"API_BASE_URL", "https://a:443", nullptr, "https://a"},
        {"API_BASE_URL", "http://[::1", "invalid IPv6 address", nullptr},
        {"API_BASE_URL", "http://[::1]x/", "invalid IPv6 address", nullptr},
        {"API_BASE_URL", "http://[1:2]/", "invalid IPv6 address", nullptr},
        {"API_BASE_URL", "http://[::1]:8080/api", nullptr, "http://[::1]:8080/api"},
        {"API_BASE_URL", "not a url", "relative URL without a base", nullptr},
        {"API_BASE_URL", "kemono.cr", "relative URL without a base", nullptr},
        {"API_BASE_URL", "/api", "relative URL without a base", nullptr},
        {"API_BASE_URL", "//kemono.cr", "relative URL without a base", nullptr},
        {"API_BASE_URL", "http://", "empty host", nullptr},
        {"API_BASE_URL", "https://:443/x", "empty host", nullptr},
        {"API_BASE_URL", "http://user@/x", "empty host", nullptr},
        {"API_BASE_URL", "http://a b/", "invalid domain character", nullptr},
        {"API_BASE_URL", "http://a%20b/", "invalid domain character", nullptr},
        {"API_BASE_URL", "http://a<b/", "invalid domain character", nullptr},
        {"API_BASE_URL", "http://1.2.3.256/", "invalid IPv4 address", nullptr},
        {"API_BASE_URL", "http://1.2.3.4.5/", "invalid IPv4 address", nullptr},
        {"API_BASE_URL", "http://0x7f.1/", nullptr, "http://127.0.0.1/"},
        {"API_BASE_URL", "http://xn--a.example/", "invalid international domain name", nullptr},
        {"API_BASE_URL", "http://B\u00fccher.Example/", nullptr, "http://xn--bcher-kva.example/"},
        {"API_BASE_URL", "HTTPS://Mirror.Example:8443/Base", nullptr, "https://mirror.example:8443/Base"},
        {"API_BASE_URL", "ftp://files.example", "must be an http(s) URL with a host", nullptr},
        // Pasted from an address bar: the fragment goes, the rest is sent as a browser sends it.
        {"API_BASE_URL", "https://mirror.example/#f", nullptr, "https://mirror.example/"},
        {"API_BASE_URL", "https://mirror.example/api?x=1#top", nullptr, "https://mirror.example/api?x=1"},
        {"API_BASE_URL", "https://mirror.example/a b", nullptr, "https://mirror.example/a%20b"},
        {"API_BASE_URL", "https://mirror.example/[x]", nullptr, "https://mirror.example/%5Bx%5D"},
        {"API_BASE_URL", "https://mirror.example/a|b", nullptr, "https://mirror.example/a%7Cb"},
        {"API_BASE_URL", "https://mirror.example/a^b", nullptr, "https://mirror.example/a%5Eb"},
        {"API_BASE_URL", "https://mirror.example/%zz", nullptr, "https://mirror.example/%25zz"},
        {"API_BASE_URL", "https://mirror.example/%7e/caf\u00e9", nullptr, "https://mirror.example/%7e/caf%C3%A9"},
        {"API_BASE_URL", "mailto:someone", "must be an http(s) URL with a host", nullptr},
        // No scheme or host test for the image base, but the same syntax rules.
        {"CDN_BASE_URL", "gopher://cdn.example:70000", "invalid port number", nullptr},
        {"CDN_BASE_URL", "gopher://[::1", "invalid IPv6 address", nullptr},
        {"CDN_BASE_URL", "cdn.example", "relative URL without a base", nullptr},
        {"CDN_BASE_URL", "gopher://cdn.example:70", nullptr, "gopher://cdn.example:70"},
        {"CDN_BASE_URL", "https://img.example:443/base", nullptr, "https://img.example/base"},
    };
    for (const Case& c : cases) {
        CleanEnv clean;
        ScopedEnv v(c.name, c.value);
        auto cfg = read_client_config();
        // A refused case has no config to look into, so it ends after the message check. The
        // message quotes the value exactly as it was set, before any normalising.
        if (c.reason) {
            ASSERT_FALSE(cfg) << c.name << "=" << c.value;
            EXPECT_EQ(cfg.error().text(), std::string("invalid URL for ") + c.value + ": " + c.reason);
            continue;
        }
        ASSERT_TRUE(cfg) << c.name << "=" << c.value << ": " << cfg.error().text();
        // The names are compared as string_view because == on two char pointers would compare
        // addresses. Only the chosen branch is evaluated, so the optional image base is
        // dereferenced just for the cases that set it.
        const auto& url = std::string_view(c.name) == "API_BASE_URL" ? cfg->api_base_url : *cfg->cdn_base_url;
        EXPECT_EQ(url.buffer(), c.parsed) << c.value;
    }
}
