#include "core/browser_url.hpp"

namespace gf::core {
namespace {

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    // Resumes behind the inserted text, so that is never searched again; `from` must not be empty.
    for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
    return s;
}

}  // namespace

std::string browser_url(std::string_view bind_addr) {
    auto host = replace_all(replace_all(std::string(bind_addr), "0.0.0.0", "127.0.0.1"), "[::]", "[::1]");
    return "http://" + host + "/";
}

}  // namespace gf::core
