/*
 * Builds files, links, a FIFO and folders in a temporary folder, then checks which of them can be
 * read and which errno value each refusal gives. open_regular_beneath takes a path relative to a
 * root and its result goes on to read_all, while read_regular_file reads a single path whole and
 * follows links when asked to.
 */
#include "core/regular_file.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>

namespace gf::core {
namespace {

namespace fs = std::filesystem;

TEST(RegularFile, OnlyRegularFilesReachedWithoutALinkAreOpened) {
    test::TempDir dir;
    const fs::path root = dir / "root";
    fs::create_directories(root / "sub");
    test::write_file(root / "a.jpg", "AAAA");
    test::write_file(root / "sub" / "b.jpg", "BB");
    test::write_file(dir / "secret", "KEY");
    fs::create_symlink("../secret", root / "link.jpg");
    fs::create_symlink("a.jpg", root / "inside.jpg");
    fs::create_symlink(root / "sub", root / "sublink");
    fs::create_symlink("/dev/zero", root / "zero");
    // Opening a FIFO for reading normally waits for a writer, and there is none here, so a plain
    // open would hang the test.
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0644), 0);

    // Links give ELOOP even when the target lies inside the root (inside.jpg) or the link is a
    // folder on the way (sublink/b.jpg). An empty path means the root itself, hence EISDIR.
    struct Case {
        fs::path rel;
        int error;  // 0: opened
    } cases[] = {
        {"a.jpg", 0},          {"sub/b.jpg", 0},    {"./sub/b.jpg", 0},   {"link.jpg", ELOOP},
        {"inside.jpg", ELOOP}, {"sublink/b.jpg", ELOOP}, {"zero", ELOOP}, {"pipe", EINVAL},
        {"sub", EISDIR},       {"", EISDIR},        {"../secret", ENOENT}, {"missing.jpg", ENOENT},
        {"a.jpg/x", ENOTDIR},
    };
    for (const auto& c : cases) {
        auto opened = open_regular_beneath(root, c.rel, 1 << 20);
        if (c.error == 0) {
            ASSERT_TRUE(opened) << c.rel << ": " << opened.error();
            auto bytes = read_all(*opened);
            ASSERT_TRUE(bytes);
            EXPECT_EQ(*bytes, test::read_file(root / c.rel));
        } else {
            ASSERT_FALSE(opened) << c.rel;
            EXPECT_EQ(opened.error(), c.error) << c.rel;
        }
    }
    // a.jpg holds four bytes, one over this limit.
    EXPECT_EQ(open_regular_beneath(root, "a.jpg", 3).error(), EFBIG);
}

TEST(RegularFile, WholeFileReadsNeverBlockAndStayWithinTheBound) {
    test::TempDir dir;
    test::write_file(dir / "f.txt", "hello");
    fs::create_symlink(dir / "f.txt", dir / "link.txt");
    fs::create_symlink("/dev/zero", dir / "zero");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);

    // The bound is inclusive: five bytes fit in 5 but not in 4.
    EXPECT_EQ(read_regular_file(dir / "f.txt", 5).value(), "hello");
    EXPECT_EQ(read_regular_file(dir / "f.txt", 4).error(), EFBIG);
    EXPECT_EQ(read_regular_file(dir / "link.txt", 64).error(), ELOOP);
    EXPECT_EQ(read_regular_file(dir / "link.txt", 64, Links::follow).value(), "hello");
    // /dev/zero has no end, so it is refused for its type; following the link does not lift that
    // rule.
    EXPECT_EQ(read_regular_file(dir / "zero", 64, Links::follow).error(), EINVAL);
    EXPECT_EQ(read_regular_file(dir / "pipe", 64, Links::follow).error(), EINVAL);
    EXPECT_EQ(read_regular_file(dir / "missing", 64).error(), ENOENT);
    EXPECT_EQ(regular_file_error_text(ELOOP), "is a symbolic link, which is not followed");
}

}  // namespace
}  // namespace gf::core
