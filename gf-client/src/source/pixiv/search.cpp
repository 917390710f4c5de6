/*
 * Builds the URL of one result page and turns the parsed reply into a SearchPage; sending the
 * request is left to the caller. A creator takes precedence over a tag, and with neither the
 * recommended listing is used. Bad creator input is an error, whereas a page past the limit is a
 * success without a URL.
 */
#include "source/pixiv/search.hpp"

#include "gf/client/source/pixiv_mapping.hpp"
#include "gf/client/text.hpp"

#include <fmt/format.h>

namespace gf::client::pixiv {

namespace {

// Default leaves the switch and shares the final return, so a value outside the enum gets a
// partial match as well.
const char* search_target(MatchMode m) {
    switch (m) {
        case MatchMode::Exact: return "exact_match_for_tags";
        case MatchMode::Text: return "title_and_caption";
        case MatchMode::Default: break;
    }
    return "partial_match_for_tags";
}

const char* sort_key(SortOrder s) {
    switch (s) {
        case SortOrder::Oldest: return "date_asc";
        case SortOrder::Popular: return "popular_desc";
        case SortOrder::Newest: break;
    }
    return "date_desc";
}

// Empty text is refused too, so a creator without an id never reaches the URL.
bool ascii_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

Result<std::optional<std::string>> search_url(std::string_view api_base, const SearchQuery& q, std::uint64_t page) {
    // Checked before anything else, so a page past the limit never fails.
    if (page > kMaxOffset / kPageSize) return std::optional<std::string>{};
    // 4999 / 30 is 166, so page 166 is the last one, at offset 4980. Because the check divides the
    // limit instead of multiplying the page, this product can't overflow even when a huge page
    // number is passed in.
    const std::uint64_t offset = page * kPageSize;
    if (q.creator) {
        // An empty service is taken to mean this site.
        if (!q.creator->service.empty() && q.creator->service != "pixiv")
            return std::unexpected(ClientError::transport(fmt::format(
                "pixiv creator scope is `creator:pixiv:<numeric id>`, got service `{}`", q.creator->service)));
        if (!ascii_digits(q.creator->id))
            return std::unexpected(
                ClientError::transport(fmt::format("pixiv creator id must be numeric, got `{}`", q.creator->id)));
        return std::optional<std::string>(fmt::format("{}/v1/user/illusts?user_id={}&offset={}&filter=for_ios",
                                                      api_base, percent_encode(q.creator->id), offset));
    }
    // Match mode, sort order and dates apply in this branch alone. Either date may be given
    // without the other.
    if (q.tag) {
        std::string url = fmt::format("{}/v1/search/illust?word={}&search_target={}&sort={}&offset={}&filter=for_ios",
                                      api_base, percent_encode(*q.tag), search_target(q.match_mode),
                                      sort_key(q.sort), offset);
        if (q.since) url.append("&start_date=").append(percent_encode(*q.since));
        if (q.until) url.append("&end_date=").append(percent_encode(*q.until));
        return std::optional<std::string>(std::move(url));
    }
    return std::optional<std::string>(fmt::format("{}/v1/illust/recommended?offset={}&filter=for_ios", api_base, offset));
}

// Count and keys cover the works dropped by minfav too, so a page may have a raw count of 30 and
// no items.
SearchPage build_page(const SearchResponse& reply, std::optional<std::uint32_t> minfav) {
    SearchPage out;
    out.raw_count = reply.illusts.size();
    for (const Illust& il : reply.illusts) out.raw_keys.push_back(std::to_string(il.id));
    // An empty reply ends the listing even if it names a next page.
    out.is_last = reply.illusts.empty() || !reply.next_url;
    for (const Illust& il : reply.illusts) {
        auto hits = illust_to_items(il, minfav);
        std::move(hits.begin(), hits.end(), std::back_inserter(out.items));
    }
    return out;
}

}  // namespace gf::client::pixiv
