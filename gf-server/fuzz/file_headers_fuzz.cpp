// libFuzzer target: any bytes as the request fields a file answer reads: the
// Range header against files of several sizes, If-None-Match against the
// asset validator, If-Modified-Since, and the /cache path. An accepted range
// lies inside the file, a path never leaves the cache folder, and a date
// written back reads as the same time.
#include "gf/base/utf8.hpp"
#include "handlers/system/asset_tag.hpp"
#include "http/byte_range.hpp"
#include "http/cache_path.hpp"
#include "http/http_date.hpp"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <limits>
#include <string>
#include <string_view>
#include <variant>

namespace {

using namespace gf;

void check(bool condition) {
    if (!condition) __builtin_trap();
}

void check_range(std::string_view header) {
    constexpr std::uint64_t sizes[] = {0, 1, 2, 10, 200000, std::uint64_t(1) << 40,
                                       std::numeric_limits<std::uint64_t>::max()};
    for (std::uint64_t size : sizes) {
        auto wanted = http::parse_range(header, size);
        if (auto* one = std::get_if<http::SingleRange>(&wanted)) {
            check(one->length >= 1);
            check(one->start < size);
            check(one->length <= size - one->start);
        } else if (std::holds_alternative<http::SeveralRanges>(wanted)) {
            check(header.find(',') != std::string_view::npos);
        }
    }
}

void check_tag(const std::string& header) {
    const std::string tag = handlers::asset_etag(header);
    check(tag.size() == 18 && tag.front() == '"' && tag.back() == '"');
    check(!handlers::if_none_match_hits(nullptr, tag));
    check(handlers::if_none_match_hits(&tag, tag));
    check(handlers::if_none_match_hits(&header, tag) == (header == tag));
    bool visible = true;
    for (unsigned char c : header) visible = visible && (c == '\t' || (c >= 32 && c <= 126));
    check(handlers::if_none_match_hits(&header, header) == visible);
}

void check_date(std::string_view header) {
    auto t = http::parse_http_date(header);
    if (!t) return;
    std::tm tm{};
    check(gmtime_r(&*t, &tm) != nullptr);
    // The written form has a four-digit year.
    if (tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999) return;
    const std::string written = http::format_http_date(*t);
    check(written.size() == 29);
    check(http::parse_http_date(written) == t);
}

void check_path(std::string_view rest) {
    auto rel = http::cache_relative_path(rest);
    if (!rel) return;
    check(rel->is_relative() && !rel->has_root_path());
    check(gf::base::is_valid_utf8(rel->native()));
    for (const auto& part : *rel) {
        const std::string& name = part.native();
        check(!name.empty() && name != "." && name != "..");
        check(name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
              name.find('\0') == std::string::npos);
    }
    (void)http::cache_media_type(rel->filename().native());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string header(reinterpret_cast<const char*>(data), size);
    check_range(header);
    check_tag(header);
    check_date(header);
    check_path(header);
    return 0;
}
