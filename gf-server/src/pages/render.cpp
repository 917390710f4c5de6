#include "pages/render.hpp"

#include "pages/embedded.hpp"

#include <map>
#include <stdexcept>

namespace gf::pages {

namespace {

using kainjow::mustache::mustache;

// Parsed once: the templates are constants of the build.
const std::map<std::string, mustache, std::less<>>& templates() {
    static const auto parsed = [] {
        std::map<std::string, mustache, std::less<>> out;
        constexpr std::string_view prefix = "templates/";
        for (const auto& f : embedded_files()) {
            if (!f.name.starts_with(prefix)) continue;
            std::string key(f.name.substr(prefix.size()));
            mustache m{std::string(f.bytes)};
            if (!m.is_valid()) throw std::logic_error("template " + key + ": " + m.error_message());
            out.emplace(std::move(key), std::move(m));
        }
        return out;
    }();
    return parsed;
}

std::string render_template(const mustache& m, const Data& data) {
    // The renderer keeps no state between calls except its error; copy it so
    // concurrent requests never share one.
    mustache copy = m;
    return copy.render(data);
}

}  // namespace

std::optional<std::string_view> embedded_file(std::string_view name) {
    for (const auto& f : embedded_files())
        if (f.name == name) return f.bytes;
    return std::nullopt;
}

std::string render_page(std::string_view name, std::string_view title, const Data& data) {
    const auto& all = templates();
    auto page = all.find(std::string(name) + ".html");
    if (page == all.end()) throw std::out_of_range("no page template " + std::string(name));
    Data slots = data;
    slots.set("title", std::string(title));
    if (auto head = all.find(std::string(name) + ".head.html"); head != all.end())
        slots.set("head", render_template(head->second, data));
    else
        slots.set("head", std::string());
    slots.set("content", render_template(page->second, data));
    return render_template(all.at("base.html"), slots);
}

http::Response page_reply(std::string_view name, std::string_view title, const Data& data) {
    return http::html_reply(render_page(name, title, data));
}

}  // namespace gf::pages
