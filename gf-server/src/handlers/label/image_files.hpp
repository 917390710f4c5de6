#pragma once
// The image files directly inside a folder: what the cache pseudo dataset
// lists and counts.
#include "gf/base/large_pages.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

namespace gf::handlers {

inline constexpr std::array<std::string_view, 7> image_extensions = {"jpg", "jpeg", "png", "gif",
                                                                     "bmp", "webp", "avif"};

// A name with an image extension (ASCII case ignored) that does not start
// with a dot.
bool is_image_file_name(std::string_view name);

// Image file names held in one block of text: a million of them cost their
// bytes and eight more each, not a string apiece.
// Eight bytes of a name from `from` as one big-endian number (zeros past its
// end): names compare as these do, as far as they reach.
inline std::uint64_t name_key(std::string_view name, std::size_t from = 0) {
    std::uint64_t k = 0;
    for (std::size_t i = from; i < from + 8; ++i)
        k = (k << 8) | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
    return k;
}

class ImageNames {
public:
    void reserve(std::size_t bytes, std::size_t names) {
        text_.reserve(bytes);
        spans_.reserve(names);
    }
    void add(std::string_view name);
    void sort();
    std::size_t size() const { return spans_.size(); }
    std::string_view operator[](std::size_t i) const { return {text_.data() + spans_[i].at, spans_[i].len}; }
    // Where `name` is among the sorted names, or nothing.
    std::optional<std::size_t> find(std::string_view name) const;
private:
    struct Span {
        std::uint32_t at;  // offsets into a block past 4 GiB would not fit: see add()
        std::uint32_t len;
    };
    std::basic_string<char, std::char_traits<char>, base::LargePageAllocator<char>> text_;
    std::vector<Span, base::LargePageAllocator<Span>> spans_;
    std::vector<std::uint64_t, base::LargePageAllocator<std::uint64_t>> keys_;  // name_key of each, once sorted
};

// Plain files only (no folders, no links, judged without following them),
// UTF-8 names, sorted by their bytes. A folder that cannot be listed gives
// nothing. Blocking.
ImageNames scan_image_names(const std::filesystem::path& folder);
std::vector<std::string> scan_image_files(const std::filesystem::path& folder);

// The number scan_image_files would list, kept while the folder's entries
// stay the same (its identity and times): only a change lists it again.
// Blocking.
std::uint64_t count_image_files(const std::filesystem::path& folder);

}  // namespace gf::handlers
