// POST /system/open: the four named targets, handed to the desktop opener
// (a recording script here), and its refusals.
#include "core/platform.hpp"
#include "system_server.hpp"

#include <gtest/gtest.h>

namespace gf::system_test {
namespace {

// Posts target names to a running server and reads back what the opener script recorded in
// server.opened_log. A successful open is checked through wait_opened, a refused one through
// opened_after_settling, which must give an empty text. Targets come from the server's own home,
// cache and datasets folders and its settings file, so tests create or remove those to steer the
// outcome.
class OpenTarget : public ::testing::Test {
protected:
    void SetUp() override { server.start(); }
    gf::test::HttpReply open(const std::string& body) { return server.post_json("/system/open", body); }
    SystemServer server;
};

TEST_F(OpenTarget, EachTargetOpensItsPath) {
    // Without a settings file the `config` case below would end in 404.
    gf::test::write_file(server.home / "config.env", "A=1\n");
    struct Case {
        const char* what;
        fs::path path;
    };
    const Case cases[] = {
        {"home", server.home},
        {"cache", server.state.cache_dir},
        {"datasets", server.state.datasets_dir},
        {"config", server.home / "config.env"},
    };
    for (const auto& c : cases) {
        // Clears the record of the previous round, so that the comparison below sees this round's
        // path alone.
        fs::remove(server.opened_log);
        // Members other than `what` are ignored.
        auto r = open(std::string(R"({"extra":1,"what":")") + c.what + "\"}");
        EXPECT_EQ(r.status, 200u) << c.what << ": " << r.body;
        EXPECT_EQ(r.body, R"({"ok":true})");
        EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
        EXPECT_EQ(server.wait_opened(), c.path.string() + "\n") << c.what;
    }
}

TEST_F(OpenTarget, ConfigFallsBackToDotEnvAndIsMissingWithoutEither) {
    auto none = open(R"({"what":"config"})");
    EXPECT_EQ(none.status, 404u);
    // With both files missing, the message names config.env, not the fallback.
    EXPECT_EQ(none.body, (server.home / "config.env").string() + " does not exist");
    EXPECT_EQ(none.header("content-type").value_or(""), "text/plain; charset=utf-8");

    // An empty file is enough: existence decides, not content.
    gf::test::write_file(server.home / ".env", "");
    auto r = open(R"({"what":"config"})");
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(server.wait_opened(), (server.home / ".env").string() + "\n");
}

TEST_F(OpenTarget, AMissingFolderIs404) {
    fs::remove_all(server.state.cache_dir);
    auto r = open(R"({"what":"cache"})");
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.body, server.state.cache_dir.string() + " does not exist");
    EXPECT_EQ(server.opened_after_settling(), "");
}

TEST_F(OpenTarget, OnlyTheExactTargetNamesExist) {
    // Names are matched exactly, with no trimming and no change of case, and a path is never taken
    // as a target. A wrong name is still a valid string, hence 400 and not the 422 given for a
    // missing member.
    for (const char* what : {"Home", " home", "home ", "", "../etc", "/etc", "cache/../..", "labels"}) {
        auto body = boost::json::serialize(boost::json::object{{"what", what}});
        auto r = open(body);
        EXPECT_EQ(r.status, 400u) << what;
        EXPECT_EQ(r.body, "unknown target") << what;
    }
    EXPECT_EQ(server.opened_after_settling(), "");
}

TEST_F(OpenTarget, AnOpenerThatCannotStartIs500) {
    // Replaces the recording script with a path where nothing exists, so starting it fails.
    platform::set_desktop_opener(server.dir.path() / "no-such-opener");
    auto r = open(R"({"what":"home"})");
    EXPECT_EQ(r.status, 500u);
    // Error 2 is ENOENT. The failed start reaches the caller, so the reply is made only once the
    // outcome of the start is known.
    EXPECT_EQ(r.body, "could not open: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace gf::system_test
