#pragma once
// The records exchanged with every source.
#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace gf::client {

struct SourceCapabilities {
    bool supports_text = false;
    bool supports_single_tag = false;
    bool operator==(const SourceCapabilities&) const = default;
};

struct CreatorScope {
    std::string service;  // may be empty
    std::string id;
    bool operator==(const CreatorScope&) const = default;
};

enum class MatchMode : std::uint8_t { Default = 0, Exact = 1, Text = 2 };
enum class SortOrder : std::uint8_t { Newest = 0, Oldest = 1, Popular = 2 };

// "Default" / "Exact" / "Text", "Newest" / "Oldest" / "Popular".
const char* to_string(MatchMode m);
const char* to_string(SortOrder s);

// One OR-free branch of a tag query.
struct SearchQuery {
    std::optional<std::string> text;
    std::optional<std::string> tag;
    std::optional<CreatorScope> creator;
    std::optional<std::string> source;  // absent: the default source
    std::optional<std::string> since;
    std::optional<std::string> until;
    std::optional<std::uint32_t> minfav;
    MatchMode match_mode = MatchMode::Default;
    SortOrder sort = SortOrder::Newest;
    bool operator==(const SearchQuery&) const = default;
};

// One search hit. `id` is "{source name}:{site ids joined by ':'}".
struct SourceItem {
    std::string id;
    std::string image_url;
    std::string ext;            // lower-case, no dot
    boost::json::object meta;   // at least service, title, creator, referer
    std::set<std::string> tags;
};

struct SearchPage {
    std::vector<SourceItem> items;
    std::uint64_t raw_count = 0;  // results the site returned, before filtering
    bool is_last = false;
    // The site's own key of each of them, so that a site repeating a page is seen.
    std::vector<std::string> raw_keys;
};

struct FetchedImage {
    std::string served_url;
    std::string bytes;
    bool is_thumbnail = false;
};

struct FetchAttempt {
    std::string url;
    std::string outcome;
    bool operator==(const FetchAttempt&) const = default;
};

struct ProbeOutcome {
    std::string final_url;
    std::vector<FetchAttempt> attempts;
    std::uint64_t bytes = 0;
};

// One-line rendering for plans, job logs and the query preview.
std::string describe_query(const SearchQuery& q);
// Key under which the planner drops repeated branches.
std::string query_key(const SearchQuery& q);

// The hit's meta "referer" when it is a string fit for a header (no control
// characters, which would split or corrupt the request); else `fallback`.
std::string meta_referer(const SourceItem& item, std::string fallback);

}  // namespace gf::client
