// A Pixiv list reply parsed as the authenticated request parses one, read
// into its records and turned into hits, with and without a minfav.
#include "gf/client/source/pixiv_mapping.hpp"
#include "gf/client/source/pixiv_records.hpp"
#include "gf/client/text.hpp"
#include "promises.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace gf::client;
using namespace gf::client::fuzz;
namespace json = boost::json;

// A quoted string is cut to the preview length before it is escaped (at
// most six bytes a character); the rest is a short fixed text.
constexpr std::size_t kErrorBytes = 6 * kPreviewChars + 256;

// A missing key and a value that is not a string both give an empty view, so comparing the result
// with a non-empty text fails for either. The view points into `o` and must not outlive it.
std::string_view text_of(const json::object& o, std::string_view key) {
    const json::value* v = o.if_contains(key);
    return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

void check_hits(const pixiv::Illust& il, const std::vector<SourceItem>& hits) {
    static constexpr std::array<std::string_view, 6> exts = {"jpg", "jpeg", "png", "gif", "bmp", "webp"};
    // An illustration with no meta_pages still counts as one page, so it may give a single hit, at
    // position 0.
    const std::size_t pages = std::max<std::size_t>(1, il.meta_pages.size());
    check(hits.size() <= pages, "more hits than image pages");
    std::size_t last = 0;
    for (std::size_t k = 0; k < hits.size(); ++k) {
        const SourceItem& it = hits[k];
        const std::string prefix = fmt::format("pixiv:{}:", il.id);
        check(it.id.starts_with(prefix), "a hit id without its illustration");
        // The prefix check above has to come first: it keeps substr in range and leaves the page
        // position at the front. With no digits there stoul throws, and nothing here catches it.
        std::size_t n = std::stoul(it.id.substr(prefix.size()));
        // Positions start at 0 and must rise strictly, but gaps are allowed: of three pages, 0
        // then 2 passes, while 2 then 0, or 1 twice, aborts. The first hit skips the comparison
        // because `last` has no earlier position yet.
        check(n < pages && (k == 0 || n > last), "page positions out of order or range");
        last = n;
        check(std::find(exts.begin(), exts.end(), it.ext) != exts.end(), "a hit of a type not decoded");
        check(!it.image_url.empty(), "a hit without an image URL");
        for (const std::string& t : it.tags) {
            check(!t.empty(), "an empty tag");
            check(gf::base::is_valid_utf8(t), "a tag that is not UTF-8");
        }
        check(it.meta.size() == 9, "meta without exactly its nine keys");
        check(text_of(it.meta, "referer") == fmt::format("{}/artworks/{}", pixiv::kWebOrigin, il.id), "a wrong referer");
        check(gf::base::is_valid_utf8(json::serialize(it.meta)), "meta that is not UTF-8");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parsed = reply_json(data, size);
    if (!parsed) return 0;
    const json::value& v = *parsed;

    auto reply = pixiv::read_search_response(v);
    // JSON of the wrong shape is an expected outcome; only its error text is held to the promises.
    if (!reply) {
        check_error(reply.error(), kErrorBytes);
        return 0;
    }
    for (const pixiv::Illust& il : reply->illusts) {
        auto all = pixiv::illust_to_items(il, std::nullopt);
        check_hits(il, all);
        auto kept = pixiv::illust_to_items(il, 100);
        // The limit keeps or drops a work whole, and is inclusive: 99 bookmarks must give no hits,
        // 100 as many as without a minfav.
        check(kept.size() == (il.total_bookmarks < 100 ? 0 : all.size()), "minfav kept the wrong works");
    }
    return 0;
}
