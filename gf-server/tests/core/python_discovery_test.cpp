/*
 * Pins the order in which discover_python chooses an interpreter for an app folder, and the label
 * it reports for that choice. The first test keeps one temporary folder and adds candidates from
 * the lowest rank upwards, so each new winner has to beat those already there.
 */
#include "core/python_discovery.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace gf::core {
namespace {

namespace fs = std::filesystem;

void make_file(const fs::path& p) {
    fs::create_directories(p.parent_path());
    test::write_file(p, "");
}

TEST(DiscoverPython, SettingThenVenvThenEmbeddedThenPath) {
    test::TempDir home;
    auto venv = home / ".venv" / "bin" / "python";
    auto embedded = home / "python" / "bin" / "python3";

    auto none = discover_python(std::nullopt, home.path());
    EXPECT_EQ(none.python, "python3");
    EXPECT_EQ(none.python_from, "system PATH");

    make_file(embedded);
    auto emb = discover_python(std::nullopt, home.path());
    EXPECT_EQ(emb.python, embedded.string());
    EXPECT_EQ(emb.python_from, "embedded python/");

    make_file(venv);
    auto both = discover_python(std::string("  "), home.path());  // blank counts as unset
    EXPECT_EQ(both.python, venv.string());
    EXPECT_EQ(both.python_from, "bundled .venv");

    // The setting wins without a check that the program exists, and its trailing space is kept. A
    // bare command stays as it is, while env/bin/python has a folder part and is joined to the app
    // folder.
    auto set = discover_python(std::string("py3 "), home.path());
    EXPECT_EQ(set.python, "py3 ");
    EXPECT_EQ(set.python_from, "PY_WORKER setting");
    EXPECT_EQ(discover_python(std::string("env/bin/python"), home.path()).python, (home / "env/bin/python").string());
}

TEST(DiscoverPython, FolderAtTheVenvPlaceDoesNotCount) {
    test::TempDir home;
    fs::create_directories(home / ".venv" / "bin" / "python");
    make_file(home / "python" / "bin" / "python3");
    EXPECT_EQ(discover_python(std::nullopt, home.path()).python_from, "embedded python/");
}

}  // namespace
}  // namespace gf::core
