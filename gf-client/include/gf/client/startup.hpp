#pragma once
// Start-up of the image sources: client settings, HTTP clients, the source
// map, the DEFAULT_SOURCE check and the MultiSource. Errors are the exact
// texts the caller hands to the fatal start-up routine.
#include "gf/client/multi.hpp"
#include "gf/client/settings.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace gf::client {

// Reads ClientConfig; the error is the two-line "configuration: ..." text.
std::expected<ClientConfig, std::string> load_client_config();

// Builds one optional source. A null source means "not configured" (left out
// silently); an error means its client could not be built (left out with a
// warning naming `error`).
using OptionalSourceFactory = std::function<Result<std::shared_ptr<Source>>(
    asio::any_io_executor ex, const ClientConfig& config, const std::filesystem::path& home)>;

struct OAuthSourceFactories {
    OptionalSourceFactory pixiv;       // called first
    OptionalSourceFactory deviantart;  // then this
};

struct ImageSources {
    SourceMap source_map;                   // every available source by name
    std::vector<std::string> source_names;  // sorted by bytes
    std::string default_source;
    std::shared_ptr<MultiSource> multi;
};

// Errors: "cannot create HTTP client: {}" or "DEFAULT_SOURCE={} is not
// available (configured: {}). Add its token to config.env or set DEFAULT_SOURCE=kemono."
std::expected<ImageSources, std::string> build_image_sources(asio::any_io_executor ex, ClientConfig config,
                                                             const std::filesystem::path& home,
                                                             const OAuthSourceFactories& oauth = {});

}  // namespace gf::client
