// config::home() is fixed once per process, so this program fixes it to a
// temp folder of its own before any test runs. Empty settings files keep the
// start-up code from writing or loading the factory ones.
#include "core/config.hpp"
#include "support/temp_dir.hpp"
#include "tools_fixture.hpp"

#include <cstdlib>

namespace gf::handlers::test {

namespace {

class AppHomeEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        gf::test::write_file(folder_.path() / "config.env", "");
        gf::test::write_file(folder_.path() / ".env", "");
        ::setenv("GF_HOME", folder_.path().c_str(), 1);
        auto init = config::init();
        ASSERT_TRUE(init) << init.error();
        home_ = init->home;
    }
    gf::test::TempDir folder_{"gf-tools-home"};
    std::filesystem::path home_;
};

AppHomeEnvironment* environment =
    static_cast<AppHomeEnvironment*>(::testing::AddGlobalTestEnvironment(new AppHomeEnvironment));

}  // namespace

const std::filesystem::path& app_home() { return environment->home_; }

void clear_app_home() {
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(app_home(), ec)) {
        auto name = e.path().filename();
        if (name == "config.env" || name == ".env") continue;
        std::filesystem::remove_all(e.path(), ec);
    }
}

}  // namespace gf::handlers::test
