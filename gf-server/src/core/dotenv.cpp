#include "core/dotenv.hpp"

#include "core/text.hpp"

#include <map>

namespace gf::core {
namespace {

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_key_start(char c) { return is_ascii_alpha(c) || c == '_'; }
bool is_key_char(char c) { return is_key_start(c) || is_ascii_digit(c) || c == '.'; }

// Skips Unicode white space (the line feed never appears inside a logical line
// outside quotes, so it needs no special case here).
std::string_view skip_white(std::string_view s) {
    std::string_view trimmed = trim_white_space(s);
    if (trimmed.empty()) return {};
    return s.substr(static_cast<size_t>(trimmed.data() - s.data()));
}

// Splits off one logical line: up to a line feed outside quotes. Returns false
// when the text ends inside an open quote.
bool next_logical_line(std::string_view& rest, std::string_view& line) {
    enum class Q { none, single, dbl } q = Q::none;
    bool comment = false;
    char prev = '\n';
    size_t i = 0;
    for (; i < rest.size(); ++i) {
        char c = rest[i];
        if (comment) {
            if (c == '\n') break;
            continue;
        }
        if (q == Q::single) {
            if (c == '\'') q = Q::none;
        } else if (c == '\\') {
            ++i;  // the escaped character never opens, closes or ends anything
            prev = 'x';
            continue;
        } else if (q == Q::dbl) {
            if (c == '"') q = Q::none;
        } else if (c == '\n') {
            break;
        } else if (c == '#' && (is_space_or_tab(prev) || prev == '=' || prev == '\n')) {
            comment = true;
        } else if (c == '\'') {
            q = Q::single;
        } else if (c == '"') {
            q = Q::dbl;
        }
        prev = c;
    }
    if (q != Q::none && !comment) return false;
    line = rest.substr(0, std::min(i, rest.size()));
    rest.remove_prefix(std::min(i + 1, rest.size()));
    return true;
}

class ValueParser {
public:
    ValueParser(std::string_view s, const EnvLookup& lookup, const std::map<std::string, std::string>& earlier)
        : s_(s), lookup_(lookup), earlier_(earlier) {}

    std::optional<std::string> parse() {
        std::string out;
        while (pos_ < s_.size()) {
            char c = s_[pos_];
            if (is_space_or_tab(c)) return only_comment_after() ? std::optional(out) : std::nullopt;
            ++pos_;
            if (c == '\'') {
                auto close = s_.find('\'', pos_);
                if (close == std::string_view::npos) return std::nullopt;
                out.append(s_.substr(pos_, close - pos_));
                pos_ = close + 1;
            } else if (c == '"') {
                if (!double_quoted(out)) return std::nullopt;
            } else if (c == '\\') {
                if (!escape(out)) return std::nullopt;
            } else if (c == '$') {
                if (!substitute(out)) return std::nullopt;
            } else {
                out.push_back(c);
            }
        }
        return out;
    }

private:
    bool only_comment_after() {
        while (pos_ < s_.size() && is_space_or_tab(s_[pos_])) ++pos_;
        return pos_ == s_.size() || s_[pos_] == '#';
    }

    bool double_quoted(std::string& out) {
        while (pos_ < s_.size()) {
            char c = s_[pos_++];
            if (c == '"') return true;
            if (c == '\\') {
                if (!escape(out)) return false;
            } else if (c == '$') {
                if (!substitute(out)) return false;
            } else {
                out.push_back(c);
            }
        }
        return false;
    }

    bool escape(std::string& out) {
        if (pos_ >= s_.size()) return false;
        char c = s_[pos_++];
        switch (c) {
            case '\\': case '\'': case '"': case '$': case ' ': out.push_back(c); return true;
            case 'n': out.push_back('\n'); return true;
            default: return false;
        }
    }

    bool substitute(std::string& out) {
        std::string name;
        if (pos_ < s_.size() && s_[pos_] == '{') {
            auto close = s_.find('}', pos_);
            if (close == std::string_view::npos) return false;
            name = std::string(s_.substr(pos_ + 1, close - pos_ - 1));
            pos_ = close + 1;
        } else {
            while (pos_ < s_.size() && (is_ascii_alpha(s_[pos_]) || is_ascii_digit(s_[pos_]))) name.push_back(s_[pos_++]);
            if (name.empty()) {
                out.push_back('$');
                return true;
            }
        }
        if (auto v = lookup_(name)) {
            out += *v;
        } else if (auto it = earlier_.find(name); it != earlier_.end()) {
            out += it->second;
        }
        return true;
    }

    std::string_view s_;
    size_t pos_ = 0;
    const EnvLookup& lookup_;
    const std::map<std::string, std::string>& earlier_;
};

std::optional<DotenvEntry> parse_entry(std::string_view line, const EnvLookup& lookup,
                                       const std::map<std::string, std::string>& earlier) {
    std::string_view s = skip_white(line);
    if (s.starts_with("export") && s.size() > 6 && is_white_space(static_cast<unsigned char>(s[6]))) {
        std::string_view after = skip_white(s.substr(6));
        if (!after.starts_with('=')) s = after;
    }
    if (s.empty() || !is_key_start(s.front())) return std::nullopt;
    size_t k = 1;
    while (k < s.size() && is_key_char(s[k])) ++k;
    std::string key(s.substr(0, k));
    s = skip_white(s.substr(k));
    if (!s.starts_with('=')) return std::nullopt;
    s = skip_white(s.substr(1));
    if (s.empty() || s.front() == '#') return DotenvEntry{std::move(key), ""};
    auto value = ValueParser(s, lookup, earlier).parse();
    if (!value) return std::nullopt;
    return DotenvEntry{std::move(key), std::move(*value)};
}

std::string normalise_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace

std::vector<DotenvEntry> parse_dotenv(std::string_view raw, const EnvLookup& lookup) {
    std::string text = normalise_line_ends(raw);
    std::vector<DotenvEntry> entries;
    std::map<std::string, std::string> earlier;
    std::string_view rest = text;
    std::string_view line;
    while (!rest.empty()) {
        if (!next_logical_line(rest, line)) break;
        std::string_view content = skip_white(line);
        if (content.empty() || content.front() == '#') continue;
        if (!is_valid_utf8(line)) continue;
        auto entry = parse_entry(line, lookup, earlier);
        if (!entry) continue;
        // The environment cannot hold a NUL, so such an entry is dropped.
        if (entry->value.find('\0') != std::string::npos) continue;
        earlier[entry->key] = entry->value;
        entries.push_back(std::move(*entry));
    }
    return entries;
}

}  // namespace gf::core
