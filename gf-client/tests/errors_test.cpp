/*
 * Pins the wording of the client's error messages, with errors built by hand and no network. Most
 * checks compare whole strings, so a change of wording in the code has to be repeated here. The
 * cases go from the fixed prefixes, through transport failures with their URL, to replies that are
 * not the expected JSON.
 */
#include "gf/client/errors.hpp"
#include "gf/client/http_client.hpp"

#include <gtest/gtest.h>

using namespace gf::client;

TEST(ClientErrorText, EveryVariant) {
    // Transport text stands alone, while the other kinds put their own prefix before the message.
    EXPECT_EQ(ClientError::transport("plain").text(), "plain");
    EXPECT_EQ(ClientError::upstream(503, "busy").text(), "upstream returned 503: busy");
    EXPECT_EQ(ClientError::parse("x").text(), "failed to parse response body: x");
    EXPECT_EQ(ClientError::auth("y").text(), "endpoint requires authentication: y");
    // A wrapped ConfigError keeps its own text after the "configuration error" prefix; the last
    // check below reads one unwrapped.
    auto cfg = ClientError::config(ConfigError(ConfigError::InvalidValue{"MIN_PAGE_DELAY_MS"}));
    EXPECT_EQ(cfg.text(), "configuration error: invalid value for setting MIN_PAGE_DELAY_MS");
    EXPECT_EQ(ConfigError(ConfigError::InvalidUrl{"ftp://x", "must be an http(s) URL with a host"}).text(),
              "invalid URL for ftp://x: must be an http(s) URL with a host");
}

TEST(TransportErrorText, ClassifiesAndAppendsUrl) {
    HttpError refused;
    refused.kind = HttpError::Kind::Connect;
    refused.description = "Connection refused";
    refused.url = "http://localhost:1/api/v1/posts";
    EXPECT_EQ(transport_error_text(refused).text(),
              "connection failed (check API_BASE_URL and network): Connection refused [url: "
              "http://localhost:1/api/v1/posts]");

    // Only the URL differs from the case above, so the host alone brings in the hint, placed
    // before the description.
    auto retired = refused;
    retired.url = "https://kemono.su/api/v1/posts";
    EXPECT_EQ(transport_error_text(retired).text(),
              "connection failed (check API_BASE_URL and network) — host 'kemono.su' could not be reached; try "
              "https://kemono.cr or https://kemono.party instead: Connection refused [url: "
              "https://kemono.su/api/v1/posts]");
    // A host of one or two characters never gets the hint.
    retired.url = "https://su/x";
    EXPECT_EQ(transport_error_text(retired).text().find("could not be reached"), std::string::npos);

    // The URL is often the site's own (an image address from a reply): it is
    // quoted with the body-preview rule, however long it is.
    auto long_url = refused;
    // The part before the filler has 19 characters, so the 160 kept are those and 141 of the "u"s.
    long_url.url = "http://localhost:1/" + std::string(200000, 'u');
    EXPECT_EQ(transport_error_text(long_url).text(),
              "connection failed (check API_BASE_URL and network): Connection refused [url: " +
                  long_url.url->substr(0, 160) + "]");

    HttpError timeout;
    timeout.kind = HttpError::Kind::Timeout;
    timeout.description = "too slow";
    timeout.url = "http://a/b";
    EXPECT_EQ(transport_error_text(timeout).text(), "request timed out: too slow [url: http://a/b]");

    // No URL is set here, so the text must end without the bracketed part.
    HttpError other;
    other.kind = HttpError::Kind::Build;
    other.description = "no multi";
    EXPECT_EQ(transport_error_text(other).text(), "HTTP request failed: no multi");
    EXPECT_TRUE(transport_error_text(other).is_transport());
}

TEST(BodyParseError, EmptyHtmlAndPreview) {
    // A body of nothing but white space counts as empty, and the parser's message moves into
    // brackets.
    EXPECT_EQ(body_parse_error("http://a/api/v1/posts", " \n\r\n ", "EOF").text(),
              "failed to parse response body: http://a/api/v1/posts: upstream returned an empty body (EOF)");
    auto html = body_parse_error("L", "\n\n<html><body>challenge</body></html>", "syntax").text();
    EXPECT_NE(html.find("L: upstream served HTML, not JSON — this is usually a DDoS-Guard / Cloudflare challenge"),
              std::string::npos);
    // The two leading newlines are missing from the preview: it starts at the first visible
    // character.
    EXPECT_NE(html.find("(body starts: <html><body>challenge</body></html>)"), std::string::npos);

    // The body is 308 characters long: 6 before the filler, 300 of "z" and 2 after. The preview
    // keeps the first 160, which ends it inside the filler.
    std::string long_json = "{\"a\":\"" + std::string(300, 'z') + "\"}";
    auto e = body_parse_error("L", long_json, "bad");
    EXPECT_EQ(e.text(), "failed to parse response body: L: bad (body starts: " + long_json.substr(0, 160) + ")");
    EXPECT_EQ(e.kind(), ClientError::Kind::Parse);
}
