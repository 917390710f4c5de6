/*
 * Renders a search query as text in two ways: describe_query gives a readable summary that leaves
 * out default match and sort settings, and query_key gives each of its nine parts a fixed place
 * between bars. Both take the enum names from to_string. meta_referer is separate and picks a
 * referer out of an item's metadata.
 */
#include "gf/base/escape.hpp"
#include "gf/client/records.hpp"
#include "gf/client/text.hpp"

#include <fmt/format.h>

namespace gf::client {

const char* to_string(MatchMode m) {
    switch (m) {
        case MatchMode::Exact: return "Exact";
        case MatchMode::Text: return "Text";
        default: return "Default";
    }
}

const char* to_string(SortOrder s) {
    switch (s) {
        case SortOrder::Oldest: return "Oldest";
        case SortOrder::Popular: return "Popular";
        default: return "Newest";
    }
}

namespace {

// Debug form of an optional text: None, or Some("...") with escapes.
std::string debug_optional(const std::optional<std::string>& v) {
    // None and Some("") stay distinct, so an absent bound and an empty one give different keys.
    if (!v) return "None";
    std::string out = "Some(\"";
    base::append_escaped(out, *v);
    return out + "\")";
}

}  // namespace

std::string describe_query(const SearchQuery& q) {
    std::string out = "source:" + q.source.value_or("default");
    auto add = [&](const std::string& part) { out += " " + part; };
    if (q.creator) {
        // Without a service the creator is written as "creator:id", with no empty middle part.
        if (!q.creator->service.empty())
            add(fmt::format("creator:{}:{}", q.creator->service, q.creator->id));
        else
            add("creator:" + q.creator->id);
    }
    if (q.tag) add("tag:" + *q.tag);
    if (q.text) add("text:" + *q.text);
    if (q.match_mode != MatchMode::Default) add(lower_ascii(fmt::format("match:{}", to_string(q.match_mode))));
    if (q.sort != SortOrder::Newest) add(lower_ascii(fmt::format("sort:{}", to_string(q.sort))));
    if (q.minfav) add(fmt::format("minfav:{}", *q.minfav));
    // Only creator, tag and text count as filters, so a query with just minfav 100 reads
    // "source:default minfav:100 (unfiltered)".
    if (!q.creator && !q.tag && !q.text) add("(unfiltered)");
    return out;
}

// minfav is part of the key: two branches that differ only in it are different searches.
std::string query_key(const SearchQuery& q) {
    std::string creator = q.creator ? fmt::format("{}:{}", q.creator->service, q.creator->id) : std::string();
    std::string minfav = q.minfav ? fmt::format("{}", *q.minfav) : std::string();
    // A query with only the tag "cat" gives "||cat||Default|Newest|None|None|". Source, tag and
    // text give the same key whether absent or empty.
    return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}", q.source.value_or(""), creator, q.tag.value_or(""),
                       q.text.value_or(""), to_string(q.match_mode), to_string(q.sort), debug_optional(q.since),
                       debug_optional(q.until), minfav);
}

std::string meta_referer(const SourceItem& item, std::string fallback) {
    const auto* r = item.meta.if_contains("referer");
    if (!r || !r->is_string()) return fallback;
    // One control byte, such as CR or LF, rejects the whole value in favour of the fallback; bytes
    // from 0x80 up pass.
    for (unsigned char c : r->get_string())
        if (c < 32 || c == 127) return fallback;
    return std::string(r->get_string());
}

}  // namespace gf::client
