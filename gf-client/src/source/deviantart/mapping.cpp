/*
 * Turns one deviation into a source item, or into nothing when it has no image address or the
 * address names a type that image_ext does not accept. Tags come from the words of title and
 * author name, the site's own tags and fixed labels.
 */
#include "gf/client/source/deviantart_mapping.hpp"

#include "source/deviantart/oauth_mapping.hpp"

#include "gf/client/text.hpp"

namespace gf::client::deviantart {

namespace json = boost::json;

std::optional<SourceItem> deviation_to_item(Deviation d, std::string_view web_root) {
    if (!d.content || !d.content->src) return std::nullopt;
    std::string ext = oauth::image_ext(*d.content->src);
    if (ext.empty()) return std::nullopt;

    SourceItem item;
    item.id = "deviantart:" + d.deviationid;
    item.ext = std::move(ext);

    std::string words;
    if (d.title) words.append(*d.title).append(" ");
    if (d.author) words.append(d.author->username).append(" ");
    item.tags = text_words(words);
    for (const TagObj& t : d.tags) {
        std::string tag = oauth::normalize_tag(t.tag_name);
        // Counted in code points, so a lone "é" (two bytes) is dropped just like a lone "e".
        if (oauth::code_points(tag) > 1) item.tags.insert(std::move(tag));
    }
    if (d.is_mature) item.tags.insert("mature");
    item.tags.insert("deviantart");

    // Inserted in ascending key order, the order meta objects are written in.
    json::object& m = item.meta;
    // An absent author, page or title is written as null, so the key is there either way.
    m["creator"] = d.author ? json::value(d.author->username) : json::value(nullptr);
    m["deviation_id"] = d.deviationid;
    m["is_mature"] = d.is_mature;
    m["page_url"] = d.url ? json::value(*d.url) : json::value(nullptr);
    m["referer"] = web_root;
    m["service"] = "deviantart";
    m["title"] = d.title ? json::value(*d.title) : json::value(nullptr);
    // d is this function's own copy and src is not read again, so it can be moved out.
    item.image_url = std::move(*d.content->src);
    return item;
}

}  // namespace gf::client::deviantart
