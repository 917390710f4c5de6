// Saving the settings while writes of the settings file fail: the failure
// is the reply, and the file keeps what was last saved.
#include "core/failpoint.hpp"
#include "system_server.hpp"

#include <gtest/gtest.h>

namespace gf::system_test {
namespace {

namespace fp = gf::failpoint;
namespace json = boost::json;

// Each row makes a failing save and then a good one. The text that must survive a failure is
// therefore the one the row before it saved: the second row expects "A=1\n" to still be there.
TEST(SettingsWriteFaults, AFailedSaveIsReportedAndKeepsTheLastSavedFile) {
    SystemServer server;
    server.start();
    auto save = [&](const std::string& text) {
        return server.post_json("/system/config", json::serialize(json::object{{"text", text}}));
    };
    ASSERT_EQ(save("A=0\n").status, 200u);
    struct Row {
        std::string_view site;
        fp::Fault fault;
    };
    const Row rows[] = {{fp::config_write, fp::Fault::no_space}, {fp::config_write, fp::Fault::io_error},
                        {fp::config_fsync, fp::Fault::io_error}, {fp::config_rename, fp::Fault::io_error}};
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.site));
        const std::string before = gf::test::read_file(server.home / "config.env");
        fp::arm_for(row.site, row.fault, std::chrono::hours(1));
        auto failed = save("A=failed\n");
        // A count above zero proves the save reached this site, so the 500 comes from the armed
        // fault. The faults are disarmed before the good save below, which would otherwise fail
        // too.
        EXPECT_GT(fp::failures(row.site), 0u);
        fp::disarm_all();
        EXPECT_EQ(failed.status, 500u) << failed.body;
        const auto error = std::string(json::parse(failed.body).at("error").as_string());
        EXPECT_TRUE(error.starts_with("could not write ")) << error;
        EXPECT_EQ(gf::test::read_file(server.home / "config.env"), before);

        // The counter gives each row a new text, "A=1\n" to "A=4\n", so a save that replied 200
        // without writing would leave the old text and be noticed.
        const std::string text = "A=" + std::to_string(++n) + "\n";
        auto saved = save(text);
        EXPECT_EQ(saved.status, 200u) << saved.body;
        EXPECT_EQ(gf::test::read_file(server.home / "config.env"), text);
    }
    // Checked once after the last row, so a temporary file left by a failure at one of the sites
    // shows up here.
    for (const auto& entry : fs::directory_iterator(server.home))
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
}

}  // namespace
}  // namespace gf::system_test
