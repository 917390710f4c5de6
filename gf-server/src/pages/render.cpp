#include "pages/render.hpp"

#include "pages/asset_version.hpp"
#include "pages/embedded.hpp"
#include "pages/html_escape.hpp"

#include <cstdint>
#include <map>

namespace gf::pages {

namespace {

using kainjow::mustache::mustache;

// A template as parsed at first use; a parse failure is kept as its error so
// that a broken file answers its pages with the message instead of throwing.
struct Parsed {
    std::optional<mustache> tmpl;
    std::string error;
};

const std::map<std::string, Parsed, std::less<>>& templates() {
    static const auto parsed = [] {
        std::map<std::string, Parsed, std::less<>> out;
        constexpr std::string_view prefix = "templates/";
        for (const auto& f : embedded_files()) {
            if (!f.name.starts_with(prefix)) continue;
            std::string key(f.name.substr(prefix.size()));
            Parsed p;
            mustache m{std::string(f.bytes)};
            if (m.is_valid()) {
                m.set_custom_escape([](const std::string& s) { return html_escape(s); });
                p.tmpl.emplace(std::move(m));
            } else {
                p.error = key + ": " + m.error_message();
            }
            out.emplace(std::move(key), std::move(p));
        }
        return out;
    }();
    return parsed;
}

std::expected<std::string, std::string> render_one(std::string_view key, const Data& data) {
    const auto& all = templates();
    auto it = all.find(key);
    if (it == all.end()) return std::unexpected("no template " + std::string(key));
    if (!it->second.tmpl) return std::unexpected(it->second.error);
    // A render may record an error in the template object; each request
    // renders its own copy so concurrent pages never share that state.
    mustache copy = *it->second.tmpl;
    std::string text = copy.render(data);
    if (!copy.is_valid()) return std::unexpected(std::string(key) + ": " + copy.error_message());
    return text;
}

}  // namespace

std::string_view asset_version() {
    static const std::string version = [] {
        std::uint64_t h = asset_hash_start;
        for (const auto& f : embedded_files())
            if (f.name.starts_with("assets/")) mix_asset(h, f.name, f.bytes);
        return asset_version_text(h);
    }();
    return version;
}

std::optional<std::string_view> embedded_file(std::string_view name) {
    for (const auto& f : embedded_files())
        if (f.name == name) return f.bytes;
    return std::nullopt;
}

std::expected<std::string, std::string> try_render_page(std::string_view name, std::string_view title,
                                                        const Data& data) {
    const std::string page_key = std::string(name) + ".html";
    const std::string head_key = std::string(name) + ".head.html";
    Data page_data = data;
    if (page_data.is_object()) page_data.set("asset_v", std::string(asset_version()));
    auto content = render_one(page_key, page_data);
    if (!content) return std::unexpected(content.error());
    std::string head;
    if (templates().contains(head_key)) {
        auto h = render_one(head_key, page_data);
        if (!h) return std::unexpected(h.error());
        head = std::move(*h);
    }
    Data slots;
    slots.set("title", std::string(title));
    slots.set("asset_v", std::string(asset_version()));
    slots.set("head", std::move(head));
    slots.set("content", std::move(*content));
    return render_one("base.html", slots);
}

std::string render_page(std::string_view name, std::string_view title, const Data& data) {
    auto text = try_render_page(name, title, data);
    // The error quotes template text and page names, markup included, and
    // goes out as an HTML reply.
    if (!text) return "Template error: " + html_escape(text.error());
    return std::move(*text);
}

http::Response page_reply(std::string_view name, std::string_view title, const Data& data) {
    return http::html_reply(render_page(name, title, data));
}

}  // namespace gf::pages
