// Quit and restart in-process: the shutdown request, the plan of the new
// process, and a real detached start of a small program that reports what it
// received.
#include "core/platform.hpp"
#include "handlers/system/restart_plan.hpp"
#include "system_server.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace gf::system_test {
namespace {

// Checks quitting and restarting piece by piece without ending the test program. Quit requests are
// judged by the shutdown notifier in the server's state, and the restart plan is computed from
// given values and compared as data. The detached start is real: a shell script writes what it
// received into files, and the test reads them once the script's last file appears.
TEST(Quit, LoopbackQuitRequestsTheShutdown) {
    SystemServer server;
    server.start();
    auto r = server.post_json("/system/quit", "{}");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_TRUE(server.state.shutdown->is_set());
}

// Calls the router directly as a loopback peer, so no `start` is needed. Text that is not JSON,
// sent without a content type, still sets the shutdown.
TEST(Quit, ABodyIsIgnored) {
    SystemServer server;
    auto r = server.handle_from("::1", "POST", "/system/quit", "not json", false);
    EXPECT_EQ(r.status, 200u);
    EXPECT_TRUE(server.state.shutdown->is_set());
}

TEST(RestartPlan, SameProgramAndArgumentsWithoutTheFileSettings) {
    std::map<std::string, std::string> env{{"PATH", "/usr/bin"},
                                           {"GF_HOME", "/home/u/gf"},
                                           {"BIND_ADDR", "127.0.0.1:3000"},
                                           {"DA_CLIENT_SECRET", "s3cret"},
                                           {"bind_addr", "kept: names are case-sensitive here"},
                                           {"OPEN_BROWSER", "true"},
                                           {"GF_WAIT_FOR_PORT", "0"}};
    // The names in the fourth argument are taken out of the environment. NOT_SET is not in it,
    // which has to be harmless.
    auto plan = handlers::restart_plan("/opt/gf/gleanfold", {"one two", "", "--x"}, env,
                                       {"BIND_ADDR", "DA_CLIENT_SECRET", "NOT_SET"}, "/home/u/gf");
    EXPECT_EQ(plan.program, fs::path("/opt/gf/gleanfold"));
    EXPECT_EQ(plan.args, (std::vector<std::string>{"one two", "", "--x"}));
    EXPECT_EQ(plan.working_dir, fs::path("/home/u/gf"));
    // BIND_ADDR and DA_CLIENT_SECRET are gone, while the lower-case name stays. OPEN_BROWSER goes
    // from "true" to "false" and GF_WAIT_FOR_PORT from "0" to "1", so values already present are
    // replaced.
    std::map<std::string, std::string> expected{{"PATH", "/usr/bin"},
                                                {"GF_HOME", "/home/u/gf"},
                                                {"bind_addr", "kept: names are case-sensitive here"},
                                                {"OPEN_BROWSER", "false"},
                                                {"GF_WAIT_FOR_PORT", "1"}};
    ASSERT_TRUE(plan.env.has_value());
    EXPECT_EQ(*plan.env, expected);
    EXPECT_FALSE(plan.null_stdin);
}

TEST(RunningArguments, AreTheArgumentsThisProgramGot) {
    auto argv = ::testing::internal::GetArgvs();
    ASSERT_FALSE(argv.empty());
    // The test framework's list begins with the program name, which running_arguments leaves out.
    argv.erase(argv.begin());
    EXPECT_EQ(platform::running_arguments(), argv);
}

// Waits for a file the detached child writes last.
bool wait_for_file(const fs::path& p) {
    // 400 tries with pauses of 50 ms allow about 20 seconds.
    for (int i = 0; i < 400; ++i) {
        if (fs::exists(p)) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

TEST(StartDetached, TheChildGetsExactlyItsArgumentsEnvironmentAndFolder) {
    gf::test::TempDir dir("gf-detached");
    auto work = dir.path() / "work dir";
    fs::create_directories(work);
    auto script = dir.path() / "report.sh";
    // A descriptor the server holds without close-on-exec must not reach the child.
    int leaked = ::open(script.parent_path().c_str(), O_RDONLY);
    // Numbers 0 to 2 are the standard streams, which a child may well have open, so the check for
    // a leak needs a higher one.
    ASSERT_GE(leaked, 3);
    // Brackets make an empty argument visible as "[]". The file "done" comes last, so the others
    // are complete once it exists.
    gf::test::write_file(script,
                         "#!/bin/sh\n"
                         "out=\"$REPORT\"\n"
                         "pwd > \"$out/cwd\"\n"
                         "env | sort > \"$out/env\"\n"
                         "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$out/args\"\n"
                         "if [ -e /proc/$$/fd/" + std::to_string(leaked) + " ]; then echo leaked; else echo closed; fi > \"$out/fd\"\n"
                         "touch \"$out/done\"\n");
    ::chmod(script.c_str(), 0755);

    platform::DetachedStart start;
    start.program = script;
    start.args = {"one two", "", "three"};
    start.env = std::map<std::string, std::string>{{"REPORT", dir.path().string()}, {"ONLY", "this"}};
    start.working_dir = work;
    auto started = platform::start_detached(start);
    ::close(leaked);
    ASSERT_TRUE(started.has_value()) << started.error();
    ASSERT_TRUE(wait_for_file(dir.path() / "done"));

    EXPECT_EQ(gf::test::read_file(dir.path() / "args"), "[one two]\n[]\n[three]\n");
    EXPECT_EQ(gf::test::read_file(dir.path() / "cwd"), work.string() + "\n");
    auto env = gf::test::read_file(dir.path() / "env");
    EXPECT_NE(env.find("ONLY=this\n"), std::string::npos) << env;
    // The given environment replaces the test program's own, so no GF_ variable may turn up.
    EXPECT_EQ(env.find("GF_"), std::string::npos) << env;
    EXPECT_EQ(gf::test::read_file(dir.path() / "fd"), "closed\n");
}

// The failure has to reach the caller as an error value, not be lost in the detached child.
TEST(StartDetached, AProgramThatCannotRunIsAnError) {
    gf::test::TempDir dir("gf-detached");
    platform::DetachedStart start;
    start.program = dir.path() / "missing";
    auto r = platform::start_detached(start);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace gf::system_test
