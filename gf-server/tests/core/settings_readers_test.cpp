/*
 * Checks the small functions that interpret settings: reading an environment variable with a
 * default, trimming and validating UTF-8 text, placing paths inside the app folder, choosing which
 * settings file to use, and turning a listen address into a URL. The path and URL tests work on
 * plain strings; the ConfigFilePath test needs real files because its answer depends on which
 * exist.
 */
#include "core/browser_url.hpp"
#include "core/config_file.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "gf/base/utf8.hpp"
#include "gf/base/white_space.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace gf::core {
namespace {

using base::is_valid_utf8;
using base::trim_white_space;

TEST(EnvOr, DefaultsForUnusableValuesAndKeepsOthersUntrimmed) {
    const char* name = "GF_TEST_ENV_OR";
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "dflt"},
        {"", "dflt"},
        {"   ", "dflt"},
        {"\u00a0", "dflt"},
        {"\t\r\n\u2028", "dflt"},
        {"\xff\xfe", "dflt"},  // not valid UTF-8
        {"127.0.0.1:3000 ", "127.0.0.1:3000 "},
        {" x", " x"},
        {"value", "value"},
    };
    for (const auto& [value, expected] : cases) {
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
        EXPECT_EQ(env_or(name, "dflt"), expected) << (value ? *value : "<unset>");
    }
    ::unsetenv(name);
    EXPECT_EQ(env_or(name, "  default kept as is "), "  default kept as is ");
}

TEST(TrimWhiteSpace, UnicodeWhiteSpaceSet) {
    EXPECT_EQ(trim_white_space("\u3000\u205f a b \u202f\u0085"), "a b");
    EXPECT_EQ(trim_white_space("\u200b"), "\u200b");  // zero width space is not White_Space
    // A byte that is not valid UTF-8 is kept as content, while the spaces around it still go.
    EXPECT_EQ(trim_white_space(" \xff "), "\xff");
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a surrogate
    EXPECT_FALSE(is_valid_utf8("\xc0\x80"));      // overlong
    EXPECT_TRUE(is_valid_utf8("\xf0\x9f\x98\x80"));
}

TEST(ResolvePath, RelativeGoesInsideTheAppFolder) {
    std::filesystem::path home = "/srv/gf";
    EXPECT_EQ(resolve_path("cache", home), "/srv/gf/cache");
    EXPECT_EQ(resolve_path("a/b.db", home), "/srv/gf/a/b.db");
    EXPECT_EQ(resolve_path("/var/tmp/x", home), "/var/tmp/x");
}

TEST(ResolvePython, CommandNamesStayFolderPartsJoin) {
    std::filesystem::path home = "/srv/gf";
    EXPECT_EQ(resolve_python("python3", home), "python3");
    EXPECT_EQ(resolve_python("python3 ", home), "python3 ");
    EXPECT_EQ(resolve_python(".venv/bin/python", home), "/srv/gf/.venv/bin/python");
    // Here a backslash marks a folder part, so the value is joined to the app folder, but the
    // backslashes themselves are not converted.
    EXPECT_EQ(resolve_python(".venv\\Scripts\\python.exe", home), "/srv/gf/.venv\\Scripts\\python.exe");
    EXPECT_EQ(resolve_python("/usr/bin/python3", home), "/usr/bin/python3");
    // An empty value stays empty and does not turn into the app folder.
    EXPECT_EQ(resolve_python("", home), "");
}

// For settings, .env stands in when it exists and config.env does not; with neither file present
// the answer is config.env. For keys the answer is .env in each state tried.
TEST(ConfigFilePath, PicksTheFileThatExists) {
    test::TempDir dir;
    auto cfg = dir / "config.env";
    auto keys = dir / ".env";
    EXPECT_EQ(config_file_path(dir.path(), cfg, ConfigFile::settings), cfg);
    EXPECT_EQ(config_file_path(dir.path(), cfg, ConfigFile::keys), keys);
    test::write_file(keys, "");
    EXPECT_EQ(config_file_path(dir.path(), cfg, ConfigFile::settings), keys);
    test::write_file(cfg, "");
    EXPECT_EQ(config_file_path(dir.path(), cfg, ConfigFile::settings), cfg);
    EXPECT_EQ(config_file_path(dir.path(), cfg, ConfigFile::keys), keys);
}

TEST(BrowserUrl, AnyAddressesBecomeLoopback) {
    EXPECT_EQ(browser_url("0.0.0.0:3000"), "http://127.0.0.1:3000/");
    EXPECT_EQ(browser_url("[::]:3000"), "http://[::1]:3000/");
    EXPECT_EQ(browser_url("localhost:8080"), "http://localhost:8080/");
    EXPECT_EQ(browser_url("127.0.0.1:3000"), "http://127.0.0.1:3000/");
}

}  // namespace
}  // namespace gf::core
