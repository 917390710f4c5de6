#include "gf/client/startup.hpp"

#include "gf/client/source/kemono.hpp"
#include "gf/log/log.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace gf::client {

std::expected<ClientConfig, std::string> load_client_config() {
    auto c = read_client_config();
    if (!c) return std::unexpected(config_fatal_text(c.error()));
    return std::move(*c);
}

namespace {

// An optional source: left out silently when not configured, with a warning
// when its client cannot be built.
void add_optional(SourceMap& map, const char* name, const OptionalSourceFactory& make, asio::any_io_executor ex,
                  const ClientConfig& config, const std::filesystem::path& home) {
    if (!make) return;
    auto s = make(ex, config, home);
    if (!s) {
        gf::log::warn("Gleanfold", fmt::format("{} disabled: could not build client", name),
                      {{"error", s.error().text()}});
        return;
    }
    if (*s) map[name] = std::move(*s);
}

}  // namespace

std::expected<ImageSources, std::string> build_image_sources(asio::any_io_executor ex, ClientConfig config,
                                                             const std::filesystem::path& home,
                                                             const OAuthSourceFactories& oauth) {
    ImageSources out;
    out.default_source = config.default_source;
    // The OAuth sources read what they need of the settings before the
    // Kemono source takes the record.
    const ClientConfig settings = config;

    auto kemono = KemonoSource::create(ex, std::move(config));
    if (!kemono) return std::unexpected("cannot create HTTP client: " + kemono.error().text());
    out.source_map["kemono"] = std::move(*kemono);

    // The DeviantArt and Pixiv factories live in gf-client-oauth; the caller hands them in.
    add_optional(out.source_map, "pixiv", oauth.pixiv, ex, settings, home);
    add_optional(out.source_map, "deviantart", oauth.deviantart, ex, settings, home);

    for (auto& [name, s] : out.source_map) out.source_names.push_back(name);
    if (!out.source_map.contains(out.default_source))
        return std::unexpected(fmt::format(
            "DEFAULT_SOURCE={} is not available (configured: {}). Add its token to config.env or set "
            "DEFAULT_SOURCE=kemono.",
            out.default_source, fmt::join(out.source_names, ", ")));

    std::string names = "[";
    for (std::size_t i = 0; i < out.source_names.size(); ++i)
        names += (i ? ", \"" : "\"") + out.source_names[i] + "\"";
    names += "]";
    gf::log::info("Gleanfold", "image sources ready",
                  {gf::log::display("sources", names), {"default", out.default_source}});

    auto multi = MultiSource::create(out.source_map, out.default_source);
    if (!multi) return std::unexpected(multi.error());
    out.multi = std::move(*multi);
    return out;
}

}  // namespace gf::client
