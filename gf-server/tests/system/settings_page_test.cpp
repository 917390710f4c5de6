// GET /settings and GET /api/health: the facts of the install for everyone,
// the controls only for the local computer.
#include "handlers/system/settings_page.hpp"
#include "system_server.hpp"

#include <gtest/gtest.h>

namespace gf::system_test {
namespace {

// Checks the settings page and the health reply by looking for fragments of the HTML or comparing
// whole JSON bodies. `SystemServer` supplies known facts for the page. Some tests go through a
// real loopback connection, others hand the router a request with a chosen peer address, and
// others render the page directly with a flag for local or remote. The same page is thus seen from
// both sides: facts for everybody, controls for local visitors only.
bool has(const std::string& html, const std::string& part) { return html.find(part) != std::string::npos; }

TEST(SettingsPage, LocalVisitorsGetTheControlsAndFacts) {
    SystemServer server;
    server.start();
    auto r = server.get("/settings");
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("content-type").value_or(""), "text/html; charset=utf-8");
    const std::string& html = r.body;
    EXPECT_TRUE(has(html, "<title>Settings - Gleanfold</title>"));
    EXPECT_TRUE(has(html, "<dt>Version</dt><dd>1.0.0</dd>"));
    EXPECT_TRUE(has(html, "<dd class=\"mono\">" + server.home.string() + "</dd>"));
    EXPECT_TRUE(has(html, "<dd class=\"mono\">" + (server.home / "config.env").string() + "</dd>"));
    // This is the configured address from the app's info, not the port the test server really
    // listens on.
    EXPECT_TRUE(has(html, "<dd class=\"mono\">127.0.0.1:3000</dd>"));
    EXPECT_TRUE(has(html, "kemono <span class=\"muted\">(default: kemono)</span>"));
    EXPECT_TRUE(has(html, "/usr/bin/python3 <span class=\"muted\">(PY_WORKER setting)</span>"));
    EXPECT_TRUE(has(html, "id=\"worker-pill\" class=\"pill\">checking…</span>"));
    for (const char* part : {"data-open=\"home\"", "data-open=\"datasets\"", "data-open=\"cache\"",
                             "data-file=\"settings\" aria-selected=\"true\"", "data-file=\"keys\" aria-selected=\"false\"",
                             "id=\"cfg\"", "id=\"save\"", "id=\"save-restart\"", "id=\"revert\"", "id=\"defaults\"",
                             "id=\"cfg-status\"", "id=\"restart\"", "id=\"quit\"", "id=\"app-status\"", "id=\"cfg-h\"",
                             "id=\"app-h\"", "id=\"cfg-hint\""})
        EXPECT_TRUE(has(html, part)) << part;
    EXPECT_FALSE(has(html, "only available on the computer running Gleanfold"));
}

TEST(SettingsPage, RemoteVisitorsGetOnlyTheFactsAndAHint) {
    SystemServer server;
    // The second address is loopback written as an IPv4-mapped IPv6 address. It gets the remote
    // page like any other outside peer.
    for (const char* peer : {"192.168.1.20", "::ffff:127.0.0.1"}) {
        auto r = server.handle_from(peer, "GET", "/settings", "", false);
        ASSERT_EQ(r.status, 200u) << peer;
        auto html = body_of(r);
        EXPECT_TRUE(has(html, "<dt>Version</dt><dd>1.0.0</dd>")) << peer;
        EXPECT_TRUE(has(html, "id=\"worker-pill\"")) << peer;
        EXPECT_TRUE(has(html, "Configuration, folders and quitting are only available on the computer running "
                              "Gleanfold."))
            << peer;
        // The first two fragments stop at the equals sign, so a button for any folder or file
        // would be found.
        for (const char* part : {"data-open=", "data-file=", "id=\"cfg\"", "id=\"quit\"", "id=\"restart\""})
            EXPECT_FALSE(has(html, part)) << peer << " " << part;
    }
    // The same server gives ::1 the controls, so the choice is made for each request and not once
    // for the server.
    auto local = body_of(server.handle_from("::1", "GET", "/settings", "", false));
    EXPECT_TRUE(has(local, "id=\"quit\""));
}

TEST(SettingsPage, InsertedValuesAreEscaped) {
    SystemServer server;
    // Edits a copy of the shared facts and puts it in place before the page is rendered.
    auto info = std::make_shared<AppInfo>(*server.state.info);
    info->home = "/tmp/Tom & Jerry's <\"gf\">";
    info->config_path = info->home / "config.env";
    info->source_names = {"kemono", "pixiv"};
    info->python = "py'<b>";
    server.state.info = info;
    server.state.default_source = "pixiv";
    auto html = handlers::render_settings_page(server.state, true).value();
    // The name holds an ampersand, an apostrophe, angle brackets and double quotes, so each kind
    // of escape is seen once in an inserted value.
    EXPECT_TRUE(has(html, "/tmp/Tom &amp; Jerry&#x27;s &lt;&quot;gf&quot;&gt;</dd>"));
    EXPECT_TRUE(has(html, "/tmp/Tom &amp; Jerry&#x27;s &lt;&quot;gf&quot;&gt;/config.env</dd>"));
    EXPECT_TRUE(has(html, "kemono, pixiv <span class=\"muted\">(default: pixiv)</span>"));
    EXPECT_TRUE(has(html, "py&#x27;&lt;b&gt; <span"));
    // The escaped form could appear in one place and the raw one in another, so the raw text must
    // be absent from the whole page.
    EXPECT_FALSE(has(html, "Jerry's"));
}

TEST(SettingsPage, TheConfigFileFactFollowsTheFallback) {
    SystemServer server;
    // The fixture writes neither settings file. With only `.env` present the page names that one;
    // with neither, as in the first test, it names config.env.
    gf::test::write_file(server.home / ".env", "");
    auto html = handlers::render_settings_page(server.state, false).value();
    EXPECT_TRUE(has(html, "<dt>Config file</dt><dd class=\"mono\">" + (server.home / ".env").string() + "</dd>"));
}

TEST(Health, AnswersVersionToEveryPeerAndHeadHasNoBody) {
    SystemServer server;
    server.start();
    auto r = server.get("/api/health");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"ok":true,"version":"1.0.0"})");
    EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
    auto head = server.request("HEAD", "/api/health");
    EXPECT_EQ(head.status, 200u);
    // HEAD gives the same status as GET but no body.
    EXPECT_EQ(head.body, "");
    // Health has no local-only part, so an outside peer gets the same body as a loopback one.
    auto remote = server.handle_from("192.168.1.20", "GET", "/api/health", "", false);
    EXPECT_EQ(remote.status, 200u);
    EXPECT_EQ(body_of(remote), R"({"ok":true,"version":"1.0.0"})");
}

}  // namespace
}  // namespace gf::system_test
