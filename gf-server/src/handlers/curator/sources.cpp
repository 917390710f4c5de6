/*
 * Lists the configured sources twice in one reply: plain names in "sources" and an object for each
 * in "detail". Both arrays are filled in the same pass, so equal positions describe the same
 * source.
 */
#include "handlers/curator/sources.hpp"

#include "gf/client/multi.hpp"

namespace gf::handlers {

boost::asio::awaitable<http::Response> curate_sources(const AppState& state, http::Request&) {
    boost::json::array names;
    boost::json::array detail;
    // With no source set the arrays stay empty, but the reply is still 200 and still names the
    // default.
    if (state.sources) {
        for (const std::string& name : state.sources->source_names()) {
            auto caps = state.sources->capabilities_for(name);
            boost::json::object info;
            info["is_default"] = name == state.default_source;
            info["name"] = name;
            info["supports_single_tag"] = caps.supports_single_tag;
            info["supports_text"] = caps.supports_text;
            boost::json::array warnings;
            if (auto it = state.sources->sources().find(name); it != state.sources->sources().end() && it->second)
                for (auto& w : it->second->warnings()) warnings.emplace_back(w);
            // The member is left out when there is nothing to warn about, so readers must treat it
            // as optional.
            if (!warnings.empty()) info["warnings"] = std::move(warnings);
            names.emplace_back(name);
            detail.emplace_back(std::move(info));
        }
    }
    boost::json::object body;
    body["default"] = state.default_source;
    body["detail"] = std::move(detail);
    body["sources"] = std::move(names);
    co_return http::json_reply(200, body);
}

}  // namespace gf::handlers
