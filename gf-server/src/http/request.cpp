/*
 * Cuts a request target into the path and query used for routing, and reads the authority out of
 * an absolute-form target.
 */
#include "http/request.hpp"

namespace gf::http {

void set_target(Request& req, std::string target) {
    std::string_view t = target;
    if (!t.empty() && t.front() != '/') {
        auto scheme = t.find("://");
        if (scheme != std::string_view::npos) {
            auto rest = t.substr(scheme + 3);
            auto slash = rest.find_first_of("/?");
            t = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
        }
    }
    auto q = t.find('?');
    if (q == std::string_view::npos) {
        req.path = std::string(t);
        req.query.reset();
    } else {
        req.path = std::string(t.substr(0, q));
        req.query = std::string(t.substr(q + 1));
    }
    if (req.path.empty()) req.path = "/";
    // Moved last, because t is a view into target.
    req.target = std::move(target);
}

std::optional<std::string> target_authority(std::string_view target) {
    if (target.empty() || target.front() == '/') return std::nullopt;
    auto scheme = target.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    std::string_view rest = target.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    return std::string(rest);
}

}  // namespace gf::http
