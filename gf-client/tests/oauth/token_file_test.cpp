// deviantart_token.txt: which files are trusted at start-up, and how a
// rotated token is written.
#include "source/deviantart/token_file.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace gf::client::deviantart {
namespace {

// Covers the token file, whose first line is the configured seed token and whose second is the
// token that has since replaced it. The reader returns the second line only if the first, once
// trimmed, equals the seed, so configuring a new token makes an old file count for nothing. The
// writer puts both lines in place as a whole file that only its owner can read.
TEST(DeviantArtTokenFile, WhichFilesAreUsed) {
    struct Case {
        const char* content;  // nullptr: no file
        std::optional<std::string> rotated;
    };
    // Windows line endings, a missing final newline and extra lines are tolerated; a blank second
    // line, a seed in other case or a byte that is not valid UTF-8 is not.
    const Case cases[] = {
        {nullptr, std::nullopt},
        {"seed\nnewer\n", "newer"},
        {"seed\r\nnewer\r\n", "newer"},
        {"  seed \n\tnewer  \n", "newer"},
        {"seed\nnewer", "newer"},
        {"seed\nnewer\nthird\n", "newer"},
        {"seed\n", std::nullopt},
        {"seed", std::nullopt},
        {"seed\n\n", std::nullopt},
        {"seed\n   \n", std::nullopt},
        {"other\nnewer\n", std::nullopt},
        {"SEED\nnewer\n", std::nullopt},
        {"", std::nullopt},
        {"seed\nnew\xff\n", std::nullopt},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        auto path = dir / "deviantart_token.txt";
        if (c.content) test::write_file(path, c.content);
        EXPECT_EQ(read_rotated_token(path, "seed"), c.rotated) << (c.content ? c.content : "(none)");
    }
}

TEST(DeviantArtTokenFile, SeedIsComparedAsConfigured) {
    test::TempDir dir;
    auto path = dir / "t.txt";
    test::write_file(path, " seed \nnewer\n");
    // The line is trimmed, the configured value is not.
    EXPECT_EQ(read_rotated_token(path, "seed"), "newer");
    EXPECT_EQ(read_rotated_token(path, " seed "), std::nullopt);
}

TEST(DeviantArtTokenFile, WriteReplacesWholeFilePrivately) {
    test::TempDir dir;
    auto path = dir / "deviantart_token.txt";
    // The old text is longer, so a write that failed to replace it fully would leave a tail
    // behind.
    test::write_file(path, "old content that is longer than the new one\n");
    ::chmod(path.c_str(), 0644);
    ASSERT_TRUE(write_token_file(path, "seed", "rotated"));
    EXPECT_EQ(test::read_file(path), "seed\nrotated\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file is left beside it.
    std::size_t entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);
    EXPECT_EQ(read_rotated_token(path, "seed"), "rotated");
}

TEST(DeviantArtTokenFile, WriteFailureIsReported) {
    test::TempDir dir;
    // The parent folder is not created; the write fails and returns a message.
    auto written = write_token_file(dir / "missing-folder" / "t.txt", "seed", "rotated");
    ASSERT_FALSE(written);
    EXPECT_FALSE(written.error().empty());
}

}  // namespace
}  // namespace gf::client::deviantart
