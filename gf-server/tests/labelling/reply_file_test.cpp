// A listing reply written by several threads a block at a time: the file
// holds every row once, in order, and a failing block fails the reply.
#include "handlers/label/reply_file.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <variant>

#include <unistd.h>

namespace gf::handlers {
namespace {

std::string body_of(const http::Response& r) {
    const auto& file = std::get<http::FileBody>(r.body);
    std::string out(file.length, '\0');
    EXPECT_EQ(::pread(file.file->fd(), out.data(), out.size(), static_cast<off_t>(file.offset)),
              static_cast<ssize_t>(out.size()));
    return out;
}

std::string row(std::size_t i) {
    // Rows of different lengths, one far longer than the file's write stretch.
    if (i == 777) return std::string(3 << 20, 'x') + "\n";
    return std::to_string(i) + std::string(i % 13, '.') + "\n";
}

TEST(ReplyFileRows, RowsFromManyBlocksComeOutWholeAndInOrder) {
    for (std::size_t block_rows : {1u, 7u, 100u, 5000u}) {
        SCOPED_TRACE(block_rows);
        constexpr std::size_t rows = 20'000;
        ReplyFile out(::testing::TempDir());
        out.put("[");
        out.put_rows(rows, block_rows, [](std::size_t begin, std::size_t end, std::string& text) {
            for (std::size_t i = begin; i < end; ++i) text += row(i);
        });
        out.put("]");
        auto reply = out.finish();
        ASSERT_TRUE(reply) << reply.error();
        std::string want = "[";
        for (std::size_t i = 0; i < rows; ++i) want += row(i);
        want += "]";
        const std::string got = body_of(*reply);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
    }
}

TEST(ReplyFileRows, ABlockThatThrowsEndsTheRowsWithItsError) {
    for (std::size_t failing : {0u, 31u, 399u}) {
        ReplyFile out(::testing::TempDir());
        EXPECT_THROW(out.put_rows(400, 1,
                                  [&](std::size_t begin, std::size_t, std::string& text) {
                                      if (begin == failing) throw std::runtime_error("no room");
                                      text += "row\n";
                                  }),
                     std::runtime_error)
            << failing;
    }
}

}  // namespace
}  // namespace gf::handlers
