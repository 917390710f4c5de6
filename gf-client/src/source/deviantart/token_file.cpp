#include "source/deviantart/token_file.hpp"

#include "gf/base/atomic_file.hpp"
#include "gf/base/utf8.hpp"
#include "gf/client/text.hpp"

#include <cstring>

#include <fstream>
#include <sstream>

namespace gf::client::deviantart {

namespace {

// The next line without its "\n" and one "\r" before it.
std::string_view next_line(std::string_view& rest) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace

std::optional<std::string> read_rotated_token(const std::filesystem::path& path, std::string_view seed) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string text = ss.str();
    if (!base::is_valid_utf8(text)) return std::nullopt;
    std::string_view rest = text;
    if (rest.empty()) return std::nullopt;
    std::string first = trim_unicode(next_line(rest));
    if (rest.empty()) return std::nullopt;  // one line only
    std::string second = trim_unicode(next_line(rest));
    if (first != seed || second.empty()) return std::nullopt;
    return second;
}

std::string token_file_text(std::string_view seed, std::string_view latest) {
    std::string out;
    out.reserve(seed.size() + latest.size() + 2);
    out.append(seed).append("\n").append(latest).append("\n");
    return out;
}

std::expected<void, std::string> write_token_file(const std::filesystem::path& path, std::string_view seed,
                                                  std::string_view latest) {
    // Replaced whole (mode 0600: it is a credential), so a crash leaves the
    // old token or the new one, never half of either.
    base::AtomicWriteOptions options;
    options.exact_mode = 0600;
    auto written = base::write_file_atomic(path, token_file_text(seed, latest), options);
    if (written) return {};
    // The user knows the token file, not the temporary one beside it.
    const auto& e = written.error();
    return std::unexpected(std::string(base::step_name(e.step)) + " " + path.string() + ": " + std::strerror(e.code));
}

}  // namespace gf::client::deviantart
