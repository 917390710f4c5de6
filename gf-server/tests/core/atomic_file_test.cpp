#include "core/atomic_file.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace gf::core {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(WriteFileAtomic, ReplacesContentWithExactModeAndLeavesNoTemporary) {
    test::TempDir dir;
    auto target = dir / "token.txt";
    test::write_file(target, "old content that is longer");
    ::chmod(target.c_str(), 0644);
    mode_t old_mask = ::umask(077);
    ASSERT_TRUE(write_file_atomic(target, "new\n", 0600, AtLink::follow).has_value());
    ASSERT_TRUE(write_file_atomic(dir / "public.env", "x", 0644, AtLink::follow).has_value());
    ::umask(old_mask);
    EXPECT_EQ(test::read_file(target), "new\n");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(mode_of(dir / "public.env"), 0644u);  // not narrowed by the umask
    size_t entries = 0;
    for (auto& e : fs::directory_iterator(dir.path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 2u);
}

TEST(WriteFileAtomic, ErrorsLeaveTheOldFile) {
    test::TempDir dir;
    auto r = write_file_atomic(dir / "missing" / "f", "x", 0600, AtLink::follow);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("os error 2"), std::string::npos) << r.error();

    fs::create_directory(dir / "target");  // rename onto a folder fails
    auto onto_folder = write_file_atomic(dir / "target", "x", 0600, AtLink::follow);
    EXPECT_FALSE(onto_folder.has_value());
    EXPECT_TRUE(fs::is_directory(dir / "target"));
    size_t entries = 0;
    for (auto& e : fs::directory_iterator(dir.path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

// A settings file the user keeps elsewhere and links into the app folder:
// saving it replaces the file the link leads to and keeps the link.
TEST(WriteFileAtomic, WritesThroughLinksAndKeepsThem) {
    test::TempDir dir;
    fs::create_directories(dir / "dotfiles");
    test::write_file(dir / "dotfiles" / "config.env", "OLD=1\n");
    fs::create_symlink("dotfiles/config.env", dir / "config.env");
    fs::create_symlink(dir / "config.env", dir / "second.env");  // a link to the link
    fs::create_symlink("dotfiles/fresh.env", dir / "dangling.env");

    ASSERT_TRUE(write_file_atomic(dir / "config.env", "NEW=1\n", 0644, AtLink::follow).has_value());
    EXPECT_TRUE(fs::is_symlink(dir / "config.env"));
    EXPECT_EQ(test::read_file(dir / "dotfiles" / "config.env"), "NEW=1\n");
    ASSERT_TRUE(write_file_atomic(dir / "second.env", "NEWER=1\n", 0644, AtLink::follow).has_value());
    EXPECT_TRUE(fs::is_symlink(dir / "second.env"));
    EXPECT_EQ(test::read_file(dir / "dotfiles" / "config.env"), "NEWER=1\n");
    ASSERT_TRUE(write_file_atomic(dir / "dangling.env", "MADE=1\n", 0600, AtLink::follow).has_value());
    EXPECT_TRUE(fs::is_symlink(dir / "dangling.env"));
    EXPECT_EQ(test::read_file(dir / "dotfiles" / "fresh.env"), "MADE=1\n");
    // No temporary left in either folder.
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(dir / "dotfiles")) entries += e.path().filename().string()[0] == '.';
    for (const auto& e : fs::directory_iterator(dir.path())) entries += e.path().filename().string()[0] == '.';
    EXPECT_EQ(entries, 0u);

    fs::create_symlink("loop-b", dir / "loop-a");
    fs::create_symlink("loop-a", dir / "loop-b");
    EXPECT_FALSE(write_file_atomic(dir / "loop-a", "x", 0644, AtLink::follow).has_value());
}

// A file this program makes beside the user's (a backup): a link that
// another program put under its name is replaced, and the file it leads
// to, or shares its data with, keeps what it held.
TEST(WriteFileAtomic, ReplacesALinkUnderAFileOfItsOwn) {
    test::TempDir dir;
    fs::create_directories(dir / "elsewhere");
    const fs::path notes = dir / "elsewhere" / "notes.txt";
    test::write_file(notes, "my notes\n");
    fs::create_symlink(notes, dir / "config.env.bak");
    fs::create_hard_link(notes, dir / ".env.bak");
    for (const char* name : {"config.env.bak", ".env.bak"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(write_file_atomic(dir / name, "KEY=old\n", 0600, AtLink::replace).has_value());
        EXPECT_FALSE(fs::is_symlink(dir / name));
        EXPECT_EQ(fs::hard_link_count(dir / name), 1u);
        EXPECT_EQ(test::read_file(dir / name), "KEY=old\n");
        EXPECT_EQ(test::read_file(notes), "my notes\n");
    }
    struct stat st {};
    ASSERT_EQ(::stat(notes.c_str(), &st), 0);
    EXPECT_NE(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace gf::core
