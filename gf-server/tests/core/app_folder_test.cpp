/*
 * Checks how the app folder is picked from an optional override and an optional executable path,
 * with the current folder as the last resort. Each test builds its layout in temporary folders and
 * compares paths as text, so a resolved path and an unresolved one count as different.
 */
#include "core/app_folder.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace gf::core {
namespace {

namespace fs = std::filesystem;

TEST(ChooseAppFolder, GfHomeWinsUnlessEmpty) {
    test::TempDir install;
    fs::create_directory(install / "py");
    auto exe = install / "gleanfold";
    EXPECT_EQ(choose_app_folder(std::string("relative/home"), exe), fs::path("relative/home"));
    // An empty override counts as none, so the py folder made above decides.
    EXPECT_EQ(choose_app_folder(std::string(""), exe), fs::canonical(install.path()));
}

TEST(ChooseAppFolder, ExecutableFolderOnlyWhenItLooksLikeAnInstall) {
    struct Case {
        const char* name;
        void (*make)(const fs::path&);
        bool chosen;
    };
    // The kind of entry matters as well as its name: py must be a folder, .env a file.
    const Case cases[] = {
        {"py folder", [](const fs::path& d) { fs::create_directory(d / "py"); }, true},
        {"config.env file", [](const fs::path& d) { test::write_file(d / "config.env", ""); }, true},
        {"only .env", [](const fs::path& d) { test::write_file(d / ".env", ""); }, true},
        {"py is a file", [](const fs::path& d) { test::write_file(d / "py", ""); }, false},
        {".env is a folder", [](const fs::path& d) { fs::create_directory(d / ".env"); }, false},
        {"empty", [](const fs::path&) {}, false},
    };
    for (const auto& c : cases) {
        // A new folder for each case, so that one case's marker cannot satisfy the next.
        test::TempDir install;
        c.make(install.path());
        auto got = choose_app_folder(std::nullopt, install / "gleanfold");
        if (c.chosen) EXPECT_EQ(got, fs::canonical(install.path())) << c.name;
        else EXPECT_EQ(got, fs::current_path()) << c.name;
    }
    EXPECT_EQ(choose_app_folder(std::nullopt, std::nullopt), fs::current_path());
}

TEST(ChooseAppFolder, ExecutableLinkIsFollowed) {
    test::TempDir install, elsewhere;
    fs::create_directory(install / "py");
    test::write_file(install / "gleanfold", "");
    // The link's own folder holds no marker; without following the link the result would be the
    // current folder.
    fs::create_symlink(install / "gleanfold", elsewhere / "gleanfold");
    EXPECT_EQ(choose_app_folder(std::nullopt, elsewhere / "gleanfold"), fs::canonical(install.path()));
}

TEST(CanonicalOrSame, MissingFolderStaysAsWritten) {
    test::TempDir dir;
    EXPECT_EQ(canonical_or_same("no/such/folder"), fs::path("no/such/folder"));
    // While x is missing the path cannot be resolved, so even the dots stay; once x exists, the
    // same path resolves to dir.
    EXPECT_EQ(canonical_or_same(dir / "." / "x" / ".."), dir / "." / "x" / "..");
    fs::create_directory(dir / "x");
    EXPECT_EQ(canonical_or_same(dir / "." / "x" / ".."), fs::canonical(dir.path()));
}

}  // namespace
}  // namespace gf::core
