// The header block of an answer: what HTTP/2 forbids is left out, names go
// lower-case, and Date and the length are added.
#include "http/h2_fields.hpp"

#include <gtest/gtest.h>

namespace {

namespace http = gf::http;
using Fields = std::vector<http::Headers::Field>;

// The whole list is compared, so order and repeats count as much as content: status first, then
// the kept fields, then date and length. Both Set-Cookie fields must come out separately.
TEST(H2Fields, AnswerFieldsDropWhatHttp2ForbidsAndAddDateAndLength) {
    http::Response r = http::text_reply(201, "abc");
    r.headers.add("Connection", "close");
    r.headers.add("Transfer-Encoding", "chunked");
    // The length passed to response_fields wins over the handler's own: 99 goes in here, and the
    // single content-length that comes out is 3.
    r.headers.add("Content-Length", "99");
    // A value with a line break loses the entire field, not just the part after the break, so no
    // x-bad appears in the wanted list.
    r.headers.add("X-Bad", "a\r\nInjected: yes");
    r.headers.add("Set-Cookie", "a=1");
    r.headers.add("Set-Cookie", "b=2");
    Fields got = http::response_fields(r, 3, "Tue, 15 Nov 1994 08:12:31 GMT");
    Fields want = {{":status", "201"},
                   {"content-type", "text/plain; charset=utf-8"},
                   {"set-cookie", "a=1"},
                   {"set-cookie", "b=2"},
                   {"x-content-type-options", "nosniff"},  // on every reply
                   {"date", "Tue, 15 Nov 1994 08:12:31 GMT"},
                   {"content-length", "3"}};
    EXPECT_EQ(got, want);

    // A Date already set is kept and no second one is added. Without a length, content-length is
    // left out altogether instead of being sent as 0.
    http::Response dated = http::empty_reply(304);
    dated.headers.add("Date", "then");
    EXPECT_EQ(http::response_fields(dated, std::nullopt, "now"),
              (Fields{{":status", "304"}, {"date", "then"}, {"x-content-type-options", "nosniff"}}));

    // An HTML reply also forbids framing and carries the page policy; a
    // field the handler set itself is left as it is.
    http::Response page = http::html_reply("<p>x</p>");
    page.headers.add("X-Frame-Options", "SAMEORIGIN");
    EXPECT_EQ(http::response_fields(page, 8, "d"),
              (Fields{{":status", "200"},
                      {"content-type", "text/html; charset=utf-8"},
                      {"x-frame-options", "SAMEORIGIN"},
                      {"x-content-type-options", "nosniff"},
                      {"content-security-policy", std::string(http::content_security_policy)},
                      {"date", "d"},
                      {"content-length", "8"}}));
}

// Each case passes its fields through add_request_field in wire order. In the "authority wins"
// case host comes first, so the result cannot depend on which of the two arrived earlier.
TEST(H2Fields, AuthorityStandsInForHostAndCookieFieldsAreJoined) {
    struct Case {
        const char* name;
        Fields fields;
        std::string host;
        std::string cookie;
    };
    std::vector<Case> cases = {
        {"authority only", {{":authority", "localhost:3000"}}, "localhost:3000", ""},
        {"host only", {{"host", "127.0.0.1"}}, "127.0.0.1", ""},
        {"authority wins", {{"host", "evil.example"}, {":authority", "localhost"}}, "localhost", ""},
        {"split cookies", {{":authority", "h"}, {"cookie", "a=1"}, {"cookie", "b=2"}}, "h", "a=1; b=2"},
    };
    for (const auto& c : cases) {
        http::H2RequestHead head;
        ASSERT_TRUE(http::add_request_field(head, ":method", "GET"));
        ASSERT_TRUE(http::add_request_field(head, ":path", "/a?b"));
        for (const auto& [n, v] : c.fields) ASSERT_TRUE(http::add_request_field(head, n, v));
        http::Request req = http::make_request(std::move(head), {});
        // One host field must remain even when the client sent both forms, otherwise later checks
        // could read a different one from the one tested here.
        EXPECT_EQ(req.headers.find_all("host").size(), 1u) << c.name;
        EXPECT_EQ(*req.header("host"), c.host) << c.name;
        EXPECT_EQ(req.header("cookie") ? *req.header("cookie") : "", c.cookie) << c.name;
        EXPECT_EQ(req.path, "/a") << c.name;
        EXPECT_EQ(req.query, "b") << c.name;
    }

    http::H2RequestHead huge;
    // The value alone fills the limit, so the name's five bytes already put the field over it,
    // whatever else is counted.
    EXPECT_FALSE(http::add_request_field(huge, "x-big", std::string(http::h2_header_list_limit, 'x')));
}

}  // namespace
