/*
 * Builds the URLs for a DeviantArt search and shapes the replies into a result page. A query
 * becomes a gallery, tag or daily-feed URL; the page read from it may yield a second URL, for the
 * metadata of deviations without tags; the entries that come back are merged in by id, and the
 * page is then mapped to items. Nothing here sends a request or keeps state, but merging has to
 * come before build_page, which consumes the page.
 */
#include "source/deviantart/search.hpp"

#include "gf/client/source/deviantart_mapping.hpp"
#include "gf/client/text.hpp"

#include <fmt/format.h>

namespace gf::client::deviantart {

namespace {

std::string ascii_alnum_lower(std::string_view tag) {
    std::string out;
    for (char c : tag) {
        if (c >= 'A' && c <= 'Z') out.push_back(static_cast<char>(c + 32));
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
    }
    return out;
}

}  // namespace

std::optional<std::string> search_url(std::string_view api_base, const SearchQuery& q, std::uint64_t page) {
    // Pages count from 0, so page 2 starts at offset 100.
    const std::uint64_t offset = page * kPageSize;
    if (q.creator) {
        // A creator takes precedence over a tag, which is then ignored. An empty service counts as
        // this site.
        if (q.creator->id.empty() || (!q.creator->service.empty() && q.creator->service != "deviantart"))
            return std::nullopt;
        return fmt::format("{}/gallery/all?username={}&offset={}&limit={}&mature_content=true", api_base,
                           percent_encode(q.creator->id), offset, kPageSize);
    }
    if (q.tag) {
        // For example, "Blue-Sky 7" is searched as "bluesky7".
        std::string tag = ascii_alnum_lower(*q.tag);
        if (tag.empty()) return std::nullopt;
        return fmt::format("{}/browse/tags?tag={}&offset={}&limit={}&mature_content=true", api_base,
                           percent_encode(tag), offset, kPageSize);
    }
    // The daily feed has no pages: every index asks for the same list.
    return fmt::format("{}/browse/dailydeviations?mature_content=true", api_base);
}

std::optional<std::string> metadata_url(std::string_view api_base, const BrowseResponse& page) {
    std::string url = fmt::format("{}/deviation/metadata?mature_content=true", api_base);
    std::size_t ids = 0;
    for (const Deviation& d : page.results) {
        if (!d.tags.empty()) continue;
        // The API reads the brackets encoded or raw; encoded, the URL is one any parser takes.
        url.append("&deviationids%5B%5D=").append(percent_encode(d.deviationid));
        if (++ids == kHydrateIds) break;
    }
    if (ids == 0) return std::nullopt;
    return url;
}

void apply_metadata(BrowseResponse& page, MetadataResponse meta) {
    for (DeviationMetadata& m : meta.metadata) {
        for (Deviation& d : page.results) {
            if (d.deviationid == m.deviationid) {
                d.tags = std::move(m.tags);
                break;
            }
        }
    }
}

SearchPage build_page(BrowseResponse page, std::string_view web_root) {
    SearchPage out;
    // Count and keys cover all deviations received, including those that yield no item, and the
    // keys are copied before the last loop moves the deviations away.
    out.raw_count = page.results.size();
    for (const Deviation& d : page.results) out.raw_keys.push_back(d.deviationid);
    out.is_last = !page.has_more || page.results.empty();
    out.items.reserve(page.results.size());
    for (Deviation& d : page.results)
        if (auto item = deviation_to_item(std::move(d), web_root)) out.items.push_back(std::move(*item));
    return out;
}

}  // namespace gf::client::deviantart
