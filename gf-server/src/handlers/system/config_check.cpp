/*
 * Checks a settings text line by line before it is stored, combining the line rules here with the
 * first rejection of the start-up reader. The reader is asked once, up front; the loop then runs
 * up to the reader's line, so the error with the lower line number is returned. When both object
 * to the same line, the message from here wins.
 */
#include "handlers/system/config_check.hpp"

#include "core/dotenv.hpp"
#include "gf/base/white_space.hpp"

namespace gf::handlers {

namespace {

bool is_setting_name(std::string_view key) {
    if (key.empty()) return false;
    for (char c : key) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Splits at the first '=', so "A=b=c" has the key A; the value itself is not looked at.
std::expected<void, std::string> check_line(std::string_view raw, std::size_t number) {
    std::string_view line = base::trim_white_space(raw);
    if (line.empty() || line.front() == '#') return {};
    auto eq = line.find('=');
    std::string prefix = "line " + std::to_string(number) + ": ";
    if (eq == std::string_view::npos)
        return std::unexpected(prefix + "expected KEY=value, got `" + std::string(line) + "`");
    std::string_view key = base::trim_white_space(line.substr(0, eq));
    // Repeated prefixes go too: "export export A=1" leaves A.
    constexpr std::string_view export_word = "export ";
    while (key.starts_with(export_word)) key.remove_prefix(export_word.size());
    key = base::trim_white_space(key);
    if (!is_setting_name(key))
        return std::unexpected(prefix + "`" + std::string(key) + "` is not a valid setting name");
    return {};
}

}  // namespace

std::expected<void, std::string> check_config_text(std::string_view text) {
    // The start-up reader has the last word: a line it would skip (or lose
    // behind an unclosed quote) must not be reported as saved.
    auto rejected = core::first_dotenv_rejection(text);
    std::size_t number = 0;
    std::string_view rest = text;
    while (!rest.empty()) {
        auto lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        ++number;
        if (rejected && rejected->line < number) break;
        auto checked = check_line(line, number);
        if (!checked) return checked;
    }
    if (rejected) return std::unexpected("line " + std::to_string(rejected->line) + ": " + rejected->reason);
    return {};
}

}  // namespace gf::handlers
