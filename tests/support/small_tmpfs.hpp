#pragma once
// A small tmpfs of its own, mounted on a fresh folder, for tests of what a
// full disk does. Mounting needs privileges: when it is refused, `mounted()`
// is false and `why()` says why, so the test can skip with that message.
#include "support/temp_dir.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace gf::test {

class SmallTmpfs {
public:
    explicit SmallTmpfs(std::uint64_t bytes);
    // Mounted over the folder `at` (made when missing) instead of a fresh one.
    SmallTmpfs(std::uint64_t bytes, std::filesystem::path at);
    ~SmallTmpfs();
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    const std::filesystem::path& path() const { return at_; }
    std::filesystem::path operator/(std::string_view name) const { return at_ / name; }

    // Writes filler until the disk holds at most `left` bytes more.
    void fill_leaving(std::uint64_t left);

private:
    void mount(std::uint64_t bytes);

    TempDir dir_{"gf-tmpfs"};
    std::filesystem::path at_;
    bool mounted_ = false;
    std::string why_;
};

}  // namespace gf::test
