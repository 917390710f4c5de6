// A DeviantArt reply parsed as the authenticated request parses one, read
// as a browse page and as a metadata reply, hydrated with itself and turned
// into the page's hits.
#include "source/deviantart/search.hpp"

#include "gf/client/source/deviantart_records.hpp"
#include "gf/client/text.hpp"
#include "promises.hpp"

#include <boost/json.hpp>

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

constexpr std::string_view kApiBase = "https://www.deviantart.com/api/v1/oauth2";
constexpr std::string_view kWebRoot = "https://www.deviantart.com/";

std::string_view text_of(const json::object& o, std::string_view key) {
    const json::value* v = o.if_contains(key);
    return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

void check_error(const std::string& e) { fuzz::check_error(e, kErrorBytes); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parsed = reply_json(data, size);
    if (!parsed) return 0;
    const json::value& v = *parsed;

    auto browse = deviantart::read_browse_response(v);
    auto meta = deviantart::read_metadata_response(v);
    if (!meta) check_error(meta.error());
    if (!browse) {
        check_error(browse.error());
        return 0;
    }
    if (auto url = deviantart::metadata_url(kApiBase, *browse)) {
        auto ids = std::count(url->begin(), url->end(), '&');
        check(ids >= 1 && ids <= static_cast<long>(deviantart::kHydrateIds), "metadata asked for too many ids");
    }
    if (meta) deviantart::apply_metadata(*browse, std::move(*meta));

    const std::size_t results = browse->results.size();
    SearchPage page = deviantart::build_page(std::move(*browse), kWebRoot);
    check(page.raw_count == results, "raw count is not the number of results");
    check(page.items.size() <= results, "more hits than deviations");
    static constexpr std::array<std::string_view, 6> exts = {"jpg", "jpeg", "png", "gif", "bmp", "webp"};
    for (const SourceItem& it : page.items) {
        check(it.id.starts_with("deviantart:"), "a hit id without its prefix");
        check(std::find(exts.begin(), exts.end(), it.ext) != exts.end(), "a hit of a type not decoded");
        check(it.tags.contains("deviantart"), "a hit without the tag deviantart");
        for (const std::string& t : it.tags) {
            check(code_points(t) >= 2, "a tag of fewer than two characters");
            check(gf::base::is_valid_utf8(t), "a tag that is not UTF-8");
        }
        check(it.meta.size() == 7, "meta without exactly its seven keys");
        check(text_of(it.meta, "referer") == kWebRoot, "a referer other than the web root");
        check(gf::base::is_valid_utf8(json::serialize(it.meta)), "meta that is not UTF-8");
    }
    return 0;
}
