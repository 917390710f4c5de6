/*
 * Covers the two settings files of an app folder: the built-in texts for config.env and .env, the
 * rule for writing them when they are missing, and the loader that turns them into environment
 * variables. The text tests split the texts into lines and keys with the helpers below. The loader
 * tests change the environment of the whole process, so they clear the variables they use before a
 * load and clean up afterwards.
 */
#include "core/factory_config.hpp"
#include "core/settings_files.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

namespace gf::core {
namespace {

namespace fs = std::filesystem;

// Cuts the text at each CR LF and drops the line ends. Text after the last CR LF fails the
// expectation and is left out, so a lone LF or an unfinished last line shows up as a failure.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find("\r\n", pos);
        EXPECT_NE(end, std::string_view::npos) << "every line ends with CR LF";
        // Without this break, end + 2 would wrap round to 1 and the loop would start over near the
        // beginning.
        if (end == std::string_view::npos) break;
        out.emplace_back(text.substr(pos, end - pos));
        pos = end + 2;
    }
    return out;
}

// Takes the part before the first '=' of each line that is neither empty nor a '#' comment.
// Commented-out settings such as CDN_BASE_URL are therefore not in the result, and a line without
// '=' would be returned whole.
std::vector<std::string> keys_of(const std::vector<std::string>& lines) {
    std::vector<std::string> keys;
    for (const auto& l : lines)
        if (!l.empty() && l[0] != '#') keys.push_back(l.substr(0, l.find('=')));
    return keys;
}

TEST(FactoryTexts, ShapeOfConfigEnv) {
    auto lines = lines_of(factory_config_env());
    ASSERT_EQ(lines.size(), 48u);
    EXPECT_EQ(lines[0], "# Gleanfold configuration.");
    EXPECT_EQ(lines[6], "# A blank value (KEY=) means \"use the default\".");
    // The section headings, by index. Each is padded with hyphens to 78 bytes, and its last
    // character that is not a hyphen must be the space after the title.
    for (int i : {8, 15, 23, 30, 36}) {
        EXPECT_TRUE(lines[i].starts_with("# --- ")) << lines[i];
        EXPECT_EQ(lines[i].size(), 78u) << lines[i];
        EXPECT_EQ(lines[i][lines[i].find_last_not_of('-')], ' ') << lines[i];  // then only hyphens
    }
    EXPECT_EQ(lines[36], "# --- AI Filter (optional, needs Python) -------------------------------------");
    EXPECT_EQ(lines[37], "# Leave PY_WORKER blank to auto-detect: .venv\\Scripts\\python.exe next to this");
    EXPECT_EQ(lines[39], "# downloads and saves \u2014 only the AI Filter page needs Python.");
    EXPECT_EQ(lines[47], "# VUZAVIZ_PROBE=vuzaviz_probe.json");
    EXPECT_TRUE(lines[19].starts_with("API_BASE_URL=https://"));
    EXPECT_TRUE(lines[21].starts_with("# CDN_BASE_URL=https://"));
    // The order matters as well as the names: the loader reports keys in file order, which
    // FactoryFilesGiveTwentyKeys relies on.
    EXPECT_EQ(keys_of(lines),
              (std::vector<std::string>{"BIND_ADDR", "OPEN_BROWSER", "DEFAULT_SOURCE", "API_BASE_URL",
                                        "REQUEST_TIMEOUT_SECS", "IMAGE_FETCH_TIMEOUT_SECS", "MAX_RETRIES",
                                        "MIN_PAGE_DELAY_MS", "MAX_OR_BRANCHES", "CACHE_DIR", "DATASETS_DIR",
                                        "LABELS_FILE", "CATALOG_DB", "PY_WORKER", "PY_WORKER_SCRIPT",
                                        "CLASSIFY_TIMEOUT_SECS"}));
}

TEST(FactoryTexts, ShapeOfDotenv) {
    auto lines = lines_of(factory_dotenv());
    ASSERT_EQ(lines.size(), 15u);
    EXPECT_EQ(lines[6], "# pixiv: run  py\\pixiv_token.py  once (needs Python) and paste the token.");
    EXPECT_EQ(lines[10], "# then run  py\\deviantart_token.py  once and paste the three values.");
    EXPECT_TRUE(lines[9].starts_with("# DeviantArt: create an app at https://"));
    EXPECT_TRUE(lines[9].ends_with(","));
    EXPECT_EQ(keys_of(lines),
              (std::vector<std::string>{"PIXIV_REFRESH_TOKEN", "DA_CLIENT_ID", "DA_CLIENT_SECRET", "DA_REFRESH_TOKEN"}));
}

// Gives the permission bits together with setuid, setgid and sticky. If stat fails, the zeroed
// struct yields 0, which cannot pass for 0600.
mode_t mode_of(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// In these cases config.env is created when neither file exists, while .env is added whenever it
// is missing. The returned flag is true when config.env was written and false otherwise, even if
// .env was added.
TEST(FactoryFiles, WrittenOnlyWhenMissing) {
    {
        test::TempDir home;
        auto first = write_missing_factory_files(home.path());
        ASSERT_TRUE(first.has_value());
        EXPECT_TRUE(*first);
        EXPECT_EQ(test::read_file(home / "config.env"), factory_config_env());
        EXPECT_EQ(test::read_file(home / ".env"), factory_dotenv());
        // .env is meant for tokens and secrets, so its owner alone may read or write it.
        EXPECT_EQ(mode_of(home / ".env"), 0600u);
        // A second start touches nothing.
        test::write_file(home / "config.env", "EDITED=1\n");
        EXPECT_FALSE(*write_missing_factory_files(home.path()));
        EXPECT_EQ(test::read_file(home / "config.env"), "EDITED=1\n");
    }
    {
        test::TempDir home;  // only .env: config.env stays missing
        test::write_file(home / ".env", "K=1\n");
        EXPECT_FALSE(*write_missing_factory_files(home.path()));
        EXPECT_FALSE(fs::exists(home / "config.env"));
        EXPECT_EQ(test::read_file(home / ".env"), "K=1\n");
    }
    {
        test::TempDir home;  // only config.env: the factory .env is added
        test::write_file(home / "config.env", "A=1\n");
        EXPECT_FALSE(*write_missing_factory_files(home.path()));
        EXPECT_EQ(test::read_file(home / ".env"), factory_dotenv());
        EXPECT_EQ(test::read_file(home / "config.env"), "A=1\n");
    }
    {
        test::TempDir home;  // a folder named config.env counts as existing
        fs::create_directory(home / "config.env");
        EXPECT_FALSE(*write_missing_factory_files(home.path()));
        EXPECT_TRUE(fs::is_directory(home / "config.env"));
        EXPECT_EQ(test::read_file(home / ".env"), factory_dotenv());
    }
}

// The target folder is not created on demand. Error 2 is ENOENT, and its number has to appear in
// the message.
TEST(FactoryFiles, UnwritableFolderIsAnError) {
    test::TempDir home;
    auto missing = home / "no" / "such";
    auto r = write_missing_factory_files(missing);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("(os error 2)"), std::string::npos) << r.error();
}

// The first assignment wins throughout: the environment before config.env, config.env before .env,
// and an earlier line before a later one. GF_T_A therefore ends as from-config, not second or
// from-dotenv.
TEST(LoadSettingsFiles, EnvironmentThenConfigThenDotenv) {
    test::TempDir home;
    ::setenv("GF_T_HELD", "", 1);
    ::unsetenv("GF_T_A");
    ::unsetenv("GF_T_B");
    ::unsetenv("GF_T_C");
    test::write_file(home / "config.env", "GF_T_A=from-config\nGF_T_HELD=file\nGF_T_A=second\nGF_T_B=b\n");
    test::write_file(home / ".env", "GF_T_A=from-dotenv\nGF_T_C=c\n");
    auto r = load_settings_files(home.path());
    // GF_T_HELD is absent because it was already in the environment; being set to an empty string
    // is enough to hold it. GF_T_A is listed once although three lines assign it.
    EXPECT_EQ(r.keys, (std::vector<std::string>{"GF_T_A", "GF_T_B", "GF_T_C"}));
    EXPECT_EQ(r.files, (std::vector<fs::path>{home / "config.env", home / ".env"}));
    EXPECT_STREQ(std::getenv("GF_T_A"), "from-config");
    EXPECT_STREQ(std::getenv("GF_T_HELD"), "");
    EXPECT_STREQ(std::getenv("GF_T_C"), "c");
    for (const char* k : {"GF_T_HELD", "GF_T_A", "GF_T_B", "GF_T_C"}) ::unsetenv(k);
}

// A stray quote outside a value, behind a Unicode indent, a byte-order mark
// or on a line refused before its value, never hides the lines after it.
TEST(LoadSettingsFiles, StrayQuotesCostAtMostTheirOwnLine) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::pair<std::string, std::string>> entries;  // what start-up sets, in order
    };
    // The expected result when both assignments in rest survive the line placed before them. The
    // value of GF_T_B runs over two lines on purpose, so a misplaced quote would change where it
    // starts or ends.
    const std::vector<std::pair<std::string, std::string>> a_and_b = {{"GF_T_A", "x"}, {"GF_T_B", "two\nlines"}};
    const std::string rest = "GF_T_A=x\nGF_T_B='two\nlines'\n";
    // In the CR LF row the line end inside the quoted value is loaded as a plain LF. In
    // quote_after_a_value the whole line is refused, so GF_T_C is not set. In the last row a
    // double quote opens a value and is never closed, which takes in all the following lines and
    // leaves nothing to set.
    const Case cases[] = {
        {"no_break_space", "\u00a0# it's a note\n" + rest, a_and_b},
        {"em_space", "\u2003# it's a note\n" + rest, a_and_b},
        {"ideographic_space", "\u3000# a \"quoted\" note\n" + rest, a_and_b},
        {"next_line", "\u0085# it's a note\n" + rest, a_and_b},
        {"tab_and_no_break_space_crlf", "\t\u00a0# it's\r\nGF_T_A=x\r\nGF_T_B='two\r\nlines'\r\n", a_and_b},
        {"bom_then_note", "\xEF\xBB\xBF# it's a note\n" + rest, a_and_b},
        {"words_with_an_apostrophe", "Don't forget the token\n" + rest, a_and_b},
        {"bad_key_then_quote", "MY-KEY='x\n" + rest, a_and_b},
        {"two_words_then_quote", "KEY x='y\n" + rest, a_and_b},
        {"quote_after_a_value", "GF_T_C=1 it's\n" + rest, a_and_b},
        {"value_quote_still_runs_on", "GF_T_C=\"open\n" + rest, {}},
    };
    for (const auto& c : cases) {
        test::TempDir home;
        // A variable left over from the previous case would count as already set, and the loader
        // would then neither replace nor report it.
        for (const char* k : {"GF_T_A", "GF_T_B", "GF_T_C"}) ::unsetenv(k);
        test::write_file(home / "config.env", c.text);
        auto r = load_settings_files(home.path());
        std::vector<std::pair<std::string, std::string>> got;
        // r.keys names variables the loader has just set, so getenv does not return null here.
        for (const auto& k : r.keys) got.emplace_back(k, std::getenv(k.c_str()));
        EXPECT_EQ(got, c.entries) << c.name;
    }
    for (const char* k : {"GF_T_A", "GF_T_B", "GF_T_C"}) ::unsetenv(k);
}

TEST(LoadSettingsFiles, UnreadableFilesAreSkippedEmptyOnesListed) {
    test::TempDir home;
    // A folder cannot be read as a settings file, so it is missing from r.files, yet .env is still
    // loaded. A file with no assignments is listed all the same.
    fs::create_directory(home / "config.env");
    test::write_file(home / ".env", "# only comments\n");
    auto r = load_settings_files(home.path());
    EXPECT_TRUE(r.keys.empty());
    EXPECT_EQ(r.files, (std::vector<fs::path>{home / ".env"}));
}

TEST(LoadSettingsFiles, FactoryFilesGiveTwentyKeys) {
    test::TempDir home;
    ASSERT_TRUE(write_missing_factory_files(home.path()).has_value());
    // Keeps the previous state of each variable, with nullopt for unset, because these are real
    // setting names that the surrounding environment may hold. They are listed in file order, 16
    // from config.env and then 4 from .env.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const char* k : {"BIND_ADDR", "OPEN_BROWSER", "DEFAULT_SOURCE", "API_BASE_URL", "REQUEST_TIMEOUT_SECS",
                          "IMAGE_FETCH_TIMEOUT_SECS", "MAX_RETRIES", "MIN_PAGE_DELAY_MS", "MAX_OR_BRANCHES",
                          "CACHE_DIR", "DATASETS_DIR", "LABELS_FILE", "CATALOG_DB", "PY_WORKER", "PY_WORKER_SCRIPT",
                          "CLASSIFY_TIMEOUT_SECS", "PIXIV_REFRESH_TOKEN", "DA_CLIENT_ID", "DA_CLIENT_SECRET",
                          "DA_REFRESH_TOKEN"}) {
        const char* v = std::getenv(k);
        saved.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
        ::unsetenv(k);
    }
    // Must come after the unsetting above, since any of these variables still set would be skipped
    // and be missing from r.keys.
    auto r = load_settings_files(home.path());
    std::vector<std::string> expected;
    for (const auto& [k, v] : saved) expected.push_back(k);
    EXPECT_EQ(r.keys, expected);
    EXPECT_STREQ(std::getenv("BIND_ADDR"), "127.0.0.1:3000");
    // A blank value in the file sets the variable to an empty string; getenv would return null had
    // the line been skipped.
    EXPECT_STREQ(std::getenv("PY_WORKER"), "");
    // Puts the old values back, and removes the variables that were not set before.
    for (const auto& [k, v] : saved) {
        if (v) ::setenv(k.c_str(), v->c_str(), 1);
        else ::unsetenv(k.c_str());
    }
}

}  // namespace
}  // namespace gf::core
