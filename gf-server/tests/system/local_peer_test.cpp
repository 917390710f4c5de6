// Who may use the endpoints that act on the installation: only loopback
// peers, checked inside the handler after the request inputs were read.
#include "handlers/system/local_peer.hpp"
#include "system_server.hpp"

#include <gtest/gtest.h>

namespace gf::system_test {
namespace {

// Tests the loopback rule at three levels: the address test alone, requests handed straight to the
// server object under a chosen peer address, and a real connection. handle_from is what makes
// remote peers possible here, since it takes the address as text and needs no started server. A
// remote request that is well formed gets this refusal with status 403, while a malformed one gets
// the error of the input that failed.
constexpr const char* refusal = "Only available from the computer running Gleanfold.";

TEST(LocalPeer, OnlyIpv4LoopbackAndIpv6OneAreLocal) {
    struct Case {
        const char* address;
        bool local;
    };
    const Case cases[] = {
        {"127.0.0.1", true},      {"127.45.6.7", true},       {"127.255.255.255", true}, {"::1", true},
        {"::ffff:127.0.0.1", false}, {"0.0.0.0", false},        {"::", false},             {"192.168.1.20", false},
        {"10.0.0.1", false},      {"128.0.0.1", false},       {"fe80::1", false},         {"::2", false},
    };
    for (const auto& c : cases) {
        boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address(c.address), 3000);
        EXPECT_EQ(handlers::is_local_peer(ep), c.local) << c.address;
    }
}

// Every local-only endpoint, given a well-formed request from a remote peer,
// refuses with the plain text and does nothing.
TEST(LocalPeer, RemotePeersAreRefusedEverywhereAndNothingHappens) {
    SystemServer server;
    gf::test::write_file(server.home / "config.env", "A=1\n");
    struct Endpoint {
        const char* method;
        const char* target;
        const char* body;
    };
    // Each entry is valid in itself, so a 403 can only come from the peer test. A new local-only
    // endpoint needs an entry here to be covered.
    const Endpoint endpoints[] = {
        {"GET", "/system/config", ""},
        {"GET", "/system/config?file=keys&defaults=1", ""},
        {"POST", "/system/config", R"({"text":"B=2\n"})"},
        {"POST", "/system/open", R"({"what":"home"})"},
        {"POST", "/system/restart", "{}"},
        {"POST", "/system/quit", "{}"},
    };
    for (const char* peer : {"192.168.1.20", "::ffff:127.0.0.1", "0.0.0.0", "::"}) {
        for (const auto& e : endpoints) {
            auto r = server.handle_from(peer, e.method, e.target, e.body);
            EXPECT_EQ(r.status, 403u) << peer << " " << e.method << " " << e.target;
            EXPECT_EQ(body_of(r), refusal) << peer << " " << e.target;
            EXPECT_EQ(content_type(r), "text/plain; charset=utf-8");
        }
    }
    // Side effects are looked at once, after all 24 requests: the flag for restart and quit, the
    // file and its backup for the save, and the opener's log for open.
    EXPECT_FALSE(server.state.shutdown->is_set());
    EXPECT_EQ(gf::test::read_file(server.home / "config.env"), "A=1\n");
    EXPECT_FALSE(fs::exists(server.home / "config.env.bak"));
    EXPECT_EQ(server.opened_after_settling(), "");
}

// The inputs are read first: a malformed request gets the reader's refusal
// even from a remote peer.
TEST(LocalPeer, MalformedInputsAreRefusedBeforeThePeerTest) {
    SystemServer server;
    struct Case {
        const char* method;
        const char* target;
        const char* body;
        // Whether the request is sent as JSON; with false, a valid body posted to /system/open
        // gets 415.
        bool json;
        unsigned status;
        const char* prefix;
    };
    // All of these come from a remote address, so a handler that tested the peer first would
    // answer each with 403.
    const Case cases[] = {
        {"POST", "/system/open", "not json", true, 400, "Failed to parse the request body as JSON: "},
        {"POST", "/system/open", R"({"what":"home"})", false, 415, "Expected request with `Content-Type: application/json`"},
        {"POST", "/system/open", R"({"where":"home"})", true, 422,
         "Failed to deserialize the JSON body into the target type: missing field `what`"},
        {"GET", "/system/config?file=other", "", false, 400, "Failed to deserialize query string: "},
        {"POST", "/system/config?defaults=x", R"({"text":""})", true, 400, "Failed to deserialize query string: "},
        {"POST", "/system/config", R"({"text":5})", true, 422,
         "Failed to deserialize the JSON body into the target type: invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) {
        auto r = server.handle_from("192.168.1.20", c.method, c.target, c.body, c.json);
        EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
        // Only the start is compared, because some messages go on with details of the particular
        // fault.
        EXPECT_TRUE(body_of(r).starts_with(c.prefix)) << body_of(r);
    }
}

TEST(LocalPeer, LoopbackPeersOverRealConnectionsAreServed) {
    SystemServer server;
    server.start();
    auto r = server.get("/system/config?file=keys&defaults=1");
    EXPECT_EQ(r.status, 200u) << r.body;
    // These addresses are passed in directly, which covers further loopback forms without having
    // to connect from them.
    for (const char* peer : {"127.45.6.7", "::1"}) {
        auto direct = server.handle_from(peer, "GET", "/system/config?file=keys&defaults=1");
        EXPECT_EQ(direct.status, 200u) << peer;
    }
}

}  // namespace
}  // namespace gf::system_test
