// Content names and atomic writes of the image cache.
#include "curator/pipeline/cache_file.hpp"

#include "core/failpoint.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace gf::curator {
namespace {

namespace fs = std::filesystem;

TEST(CacheFile, ContentNames) {
    EXPECT_EQ(cache_file_name(sha256_hex("abc"), "JPG"), "ba7816bf8f01cfea.jpg");
    EXPECT_EQ(cache_file_name(sha256_hex(""), "x.y"), "e3b0c44298fc1c14.bin");
}

TEST(CacheFile, AtomicWriteCreatesTheFolderAndLeavesNoPart) {
    gf::test::TempDir dir;
    const auto path = dir / "cache" / "nested" / "ba7816bf8f01cfea.jpg";
    ASSERT_TRUE(write_file_atomic(path, "abc"));
    ASSERT_TRUE(write_file_atomic(path, "abcd"));
    EXPECT_EQ(gf::test::read_file(path), "abcd");
    for (auto& e : fs::directory_iterator(path.parent_path())) EXPECT_EQ(e.path().filename(), path.filename());

    // A folder where the file should go: the rename fails and nothing is left behind but the folder.
    const auto blocked = dir / "cache" / "blocked.png";
    fs::create_directories(blocked / "inside");
    EXPECT_TRUE(write_file_atomic(blocked, "x"));  // the path exists afterwards, which counts as success
    std::size_t parts = 0;
    for (auto& e : fs::directory_iterator(dir / "cache"))
        if (e.path().extension() == ".part") ++parts;
    EXPECT_EQ(parts, 0u);
}

TEST(CacheFile, AFailedWriteLeavesNeitherTheFileNorItsPart) {
    // A full disk or a failing device at each step: the write fails, and its
    // .part goes with it instead of waiting for the next start.
    namespace fp = gf::failpoint;
    gf::test::TempDir dir;
    const auto cache = dir / "cache";
    struct Row {
        std::string_view site;
        fp::Fault fault;
    };
    const Row rows[] = {{fp::cache_write, fp::Fault::no_space},
                        {fp::cache_write, fp::Fault::io_error},
                        {fp::cache_fsync, fp::Fault::no_space},
                        {fp::cache_fsync, fp::Fault::io_error},
                        {fp::cache_rename, fp::Fault::no_space}};
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.site) + " " + std::to_string(n));
        const auto path = cache / ("f" + std::to_string(n++) + ".jpg");
        fp::arm_hits(row.site, row.fault, 1);
        auto written = write_file_atomic(path, std::string(4096, 'x'));
        fp::disarm_all();
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().value(), fp::errno_of(row.fault));
        EXPECT_FALSE(fs::exists(path));
        for (auto& e : fs::directory_iterator(cache)) ADD_FAILURE() << "left behind: " << e.path().filename();
    }
}

namespace asio = boost::asio;

// Each writer waits for a sync of its folder begun after its file was
// named: many at once all get their answer, and a folder that cannot be
// synced fails every writer waiting on it.
TEST(CacheFile, WritersIntoOneFolderAreEachToldOfItsSync) {
    gf::test::TempDir dir;
    const auto cache = dir / "cache";
    fs::create_directories(cache);
    constexpr int writers = 48;
    struct Told {
        std::atomic<int> synced{0}, failed{0};
    };
    auto one = [](fs::path file, Told* told) -> asio::awaitable<void> {
        if (!file.parent_path().filename().string().starts_with("gone")) {
            auto named = write_file_named(file, "bytes of " + file.filename().string());
            EXPECT_TRUE(named);
        }
        auto sync = sync_cache_folder(file);
        auto synced = co_await std::move(sync);
        ++(synced ? told->synced : told->failed);
    };
    auto all = [](std::vector<fs::path> files, Told* told,
                  decltype(one) each) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        for (auto& f : files) asio::co_spawn(ex, each(f, told), asio::detached);
        const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (told->synced + told->failed < static_cast<int>(files.size()) && std::chrono::steady_clock::now() < by) {
            asio::steady_timer pause(ex, std::chrono::milliseconds(1));
            auto wait = pause.async_wait(asio::use_awaitable);
            co_await std::move(wait);
        }
    };
    std::vector<fs::path> files;
    for (int i = 0; i < writers; ++i) files.push_back(cache / (std::to_string(i) + ".png"));
    for (int i = 0; i < 3; ++i) files.push_back(dir / "gone" / (std::to_string(i) + ".png"));
    Told told;
    asio::io_context io;
    gf::test::run_async(io, all(files, &told, one), 2);
    EXPECT_EQ(told.synced, writers);
    EXPECT_EQ(told.failed, 3);
    for (int i = 0; i < writers; ++i) EXPECT_TRUE(fs::exists(cache / (std::to_string(i) + ".png"))) << i;
}

TEST(CacheFile, RecordedFileIsFoundByNameOrPath) {
    gf::test::TempDir dir;
    const auto cache = dir / "cache";
    fs::create_directories(cache);
    gf::test::write_file(cache / "a.png", "x");
    EXPECT_EQ(find_cached_file(cache, "/elsewhere/old/a.png"), cache / "a.png");
    gf::test::write_file(dir / "b.png", "x");
    EXPECT_EQ(find_cached_file(cache, (dir / "b.png").string()), dir / "b.png");
    fs::create_directories(cache / "folder.png");
    EXPECT_EQ(find_cached_file(cache, "/gone/folder.png"), cache / "folder.png");
    EXPECT_FALSE(find_cached_file(cache, (dir / "missing.png").string()));
}

}  // namespace
}  // namespace gf::curator
