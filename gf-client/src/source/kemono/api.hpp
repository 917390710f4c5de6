#pragma once
// The one road to the post API: paced, retried, classified.
#include "gf/client/source/kemono.hpp"

#include <string>
#include <utility>
#include <vector>

namespace gf::client::kemono {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// "{base without trailing /}/api{path}"
std::string api_url(const ClientConfig& c, std::string_view path);

// Body text (UTF-8, invalid sequences replaced) of a 2xx reply.
asio::awaitable<Result<std::string>> api_get_text(std::shared_ptr<KemonoInner> inner, std::string url,
                                                  QueryPairs query);

}  // namespace gf::client::kemono
