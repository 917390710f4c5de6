#include "core/dotenv.hpp"

#include "gf/base/utf8.hpp"
#include "gf/base/white_space.hpp"

#include <algorithm>
#include <expected>
#include <map>

namespace gf::core {
namespace {

// What a child process can be given: one "KEY=value" entry of at most 128 KiB
// with its NUL (the kernel's MAX_ARG_STRLEN), and, under the usual 8 MiB
// stack, 2 MiB of arguments and environment in all. A longer setting would
// keep the worker and the training scripts from starting; and without the
// bound a few lines of "$A$A$A..." chained on each other grow without end.
constexpr std::size_t max_entry_bytes = 128 * 1024;
constexpr std::size_t max_total_bytes = 2 * 1024 * 1024;

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_key_start(char c) { return is_ascii_alpha(c) || c == '_'; }
bool is_key_char(char c) { return is_key_start(c) || is_ascii_digit(c) || c == '.'; }

// Skips Unicode white space (the line feed never appears inside a logical line
// outside quotes, so it needs no special case here).
std::string_view skip_white(std::string_view s) {
    std::string_view trimmed = base::trim_white_space(s);
    if (trimmed.empty()) return {};
    return s.substr(static_cast<size_t>(trimmed.data() - s.data()));
}

// Why a value is not taken, in words a user can act on.
using Reason = std::string;

std::string quoted(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('`');
    out.append(s);
    out.push_back('`');
    return out;
}

// The character at the start of `s` with its UTF-8 continuation bytes.
std::string_view first_char(std::string_view s) {
    size_t n = 1;
    while (n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) ++n;
    return s.substr(0, n);
}

std::string entry_too_long() {
    return "the setting is longer than the " + std::to_string(max_entry_bytes) +
           " bytes one environment entry can hold";
}

std::string file_too_long() {
    return "the settings up to this line are longer than the " + std::to_string(max_total_bytes) +
           " bytes the environment can hold";
}

// The most a value may grow to, and what to say when it would grow past it.
struct ValueLimit {
    std::size_t bytes = 0;
    std::string (*reason)() = entry_too_long;
};

class ValueParser {
public:
    ValueParser(std::string_view s, const EnvLookup& lookup, const std::map<std::string, std::string>& earlier,
                ValueLimit limit)
        : s_(s), lookup_(lookup), earlier_(earlier), limit_(limit) {}

    std::expected<std::string, Reason> parse() {
        std::string out;
        while (pos_ < s_.size()) {
            char c = s_[pos_];
            if (is_space_or_tab(c)) {
                if (only_comment_after()) return out;
                return std::unexpected(Reason(
                    "a blank inside an unquoted value; put the value in quotes (a note after it starts with #)"));
            }
            ++pos_;
            if (c == '\'') {
                auto close = s_.find('\'', pos_);
                if (close == std::string_view::npos) return std::unexpected(unclosed_quote());
                out.append(s_.substr(pos_, close - pos_));
                pos_ = close + 1;
            } else if (c == '"') {
                if (auto r = double_quoted(out); !r) return std::unexpected(r.error());
            } else if (c == '\\') {
                if (auto r = escape(out); !r) return std::unexpected(r.error());
            } else if (c == '$') {
                if (auto r = substitute(out); !r) return std::unexpected(r.error());
            } else {
                out.push_back(c);
            }
        }
        if (out.size() > limit_.bytes) return std::unexpected(limit_.reason());
        return out;
    }

    static Reason unclosed_quote() {
        return "a quote that is never closed: this line and every line after it would be lost";
    }

private:
    using Step = std::expected<void, Reason>;

    bool only_comment_after() {
        while (pos_ < s_.size() && is_space_or_tab(s_[pos_])) ++pos_;
        return pos_ == s_.size() || s_[pos_] == '#';
    }

    Step double_quoted(std::string& out) {
        while (pos_ < s_.size()) {
            char c = s_[pos_++];
            if (c == '"') return {};
            Step r;
            if (c == '\\') r = escape(out);
            else if (c == '$') r = substitute(out);
            else out.push_back(c);
            if (!r) return r;
        }
        return std::unexpected(unclosed_quote());
    }

    Step escape(std::string& out) {
        constexpr std::string_view single_quote_hint = "; put a value with backslashes in single quotes";
        if (pos_ >= s_.size() || s_[pos_] == '\n') {
            std::string reason = "a backslash with nothing after it";
            reason.append(single_quote_hint);
            return std::unexpected(std::move(reason));
        }
        char c = s_[pos_];
        switch (c) {
            case '\\': case '\'': case '"': case '$': case ' ': out.push_back(c); ++pos_; return {};
            case 'n': out.push_back('\n'); ++pos_; return {};
            default: {
                std::string escaped = "\\";
                escaped.append(first_char(s_.substr(pos_)));
                std::string reason = quoted(escaped);
                reason.append(" is not a valid escape");
                reason.append(single_quote_hint);
                return std::unexpected(std::move(reason));
            }
        }
    }

    Step substitute(std::string& out) {
        std::string name;
        if (pos_ < s_.size() && s_[pos_] == '{') {
            auto close = s_.find('}', pos_);
            if (close == std::string_view::npos) return std::unexpected(Reason("`${` without a closing `}`"));
            name = std::string(s_.substr(pos_ + 1, close - pos_ - 1));
            pos_ = close + 1;
        } else {
            while (pos_ < s_.size() && (is_ascii_alpha(s_[pos_]) || is_ascii_digit(s_[pos_]))) name.push_back(s_[pos_++]);
            if (name.empty()) {
                out.push_back('$');
                return {};
            }
        }
        std::string_view value;
        std::optional<std::string> from_environment = lookup_(name);
        if (from_environment) {
            value = *from_environment;
        } else if (auto it = earlier_.find(name); it != earlier_.end()) {
            value = it->second;
        }
        // Checked before appending: the growth is what must stay bounded.
        if (value.size() > limit_.bytes - std::min(out.size(), limit_.bytes))
            return std::unexpected(limit_.reason());
        out += value;
        return {};
    }

    std::string_view s_;
    size_t pos_ = 0;
    const EnvLookup& lookup_;
    const std::map<std::string, std::string>& earlier_;
    ValueLimit limit_;
};

// The same words as the settings page's own line check, so a refused save
// reads alike whichever check caught it.
Reason bad_key(std::string_view s) {
    auto eq = s.find('=');
    if (eq == std::string_view::npos) return "expected KEY=value, got " + quoted(base::trim_white_space(s));
    return quoted(base::trim_white_space(s.substr(0, eq))) + " is not a valid setting name";
}

// The part of an entry line before its value: the key, and where the value
// starts in the line. Both readers of a line go through it, so the scan for
// a value's quotes and the value parser agree on where the value begins.
struct EntryHead {
    std::string key;
    std::size_t value_at = 0;
};

std::expected<EntryHead, Reason> read_head(std::string_view line) {
    std::string_view s = skip_white(line);
    if (s.starts_with("export") && s.size() > 6 && base::is_white_space(static_cast<unsigned char>(s[6]))) {
        std::string_view after = skip_white(s.substr(6));
        if (!after.starts_with('=')) s = after;
    }
    std::string_view entry = s;
    if (s.empty() || !is_key_start(s.front())) return std::unexpected(bad_key(entry));
    size_t k = 1;
    while (k < s.size() && is_key_char(s[k])) ++k;
    EntryHead head{std::string(s.substr(0, k)), 0};
    s = skip_white(s.substr(k));
    if (!s.starts_with('=')) return std::unexpected(bad_key(entry));
    s = skip_white(s.substr(1));
    head.value_at = s.empty() ? line.size() : static_cast<size_t>(s.data() - line.data());
    return head;
}

bool escapable(char c) { return c == '\\' || c == '\'' || c == '"' || c == '$' || c == ' ' || c == 'n'; }

size_t end_of_line(std::string_view text, size_t from) {
    size_t lf = text.find('\n', from);
    return lf == std::string_view::npos ? text.size() : lf;
}

// Where the logical line that starts `text` ends: at its first line feed,
// unless a quote its value opens runs on past it. Only a value opens a
// quote; a note, a line refused before its value and whatever follows the
// blank that ends a value never do, so a stray apostrophe there costs that
// line alone. Nothing when the text ends inside an open quote.
std::optional<size_t> logical_line_end(std::string_view text) {
    const size_t eol = end_of_line(text, 0);
    const std::string_view physical = text.substr(0, eol);
    const std::string_view content = skip_white(physical);
    if (content.empty() || content.front() == '#') return eol;
    auto head = read_head(physical);
    if (!head || head->value_at == physical.size() || physical[head->value_at] == '#') return eol;
    enum class Q { none, single, dbl } q = Q::none;
    for (size_t i = head->value_at; i < text.size(); ++i) {
        const char c = text[i];
        if (q == Q::single) {
            if (c == '\'') q = Q::none;
        } else if (q == Q::dbl) {
            // An escaped character never closes the quote; a line feed cannot
            // be escaped, so it stays in the value and the parser refuses it.
            if (c == '"') q = Q::none;
            else if (c == '\\' && i + 1 < text.size() && text[i + 1] != '\n') ++i;
        } else if (c == '\n') {
            return i;
        } else if (is_space_or_tab(c)) {
            return end_of_line(text, i);  // the value is over: a note follows, or the line is refused
        } else if (c == '\'') {
            q = Q::single;
        } else if (c == '"') {
            q = Q::dbl;
        } else if (c == '\\') {
            if (i + 1 >= text.size() || !escapable(text[i + 1])) return end_of_line(text, i);  // refused here
            ++i;
        } else if (c == '$' && i + 1 < text.size() && text[i + 1] == '{') {
            const size_t close = text.find('}', i);
            const size_t line_end = end_of_line(text, i);
            if (close == std::string_view::npos || close > line_end) return line_end;
            i = close;
        }
    }
    if (q != Q::none) return std::nullopt;
    return text.size();
}

// `used`: the bytes the entries taken before this line need in the environment.
std::expected<DotenvEntry, Reason> parse_entry(std::string_view line, const EnvLookup& lookup,
                                               const std::map<std::string, std::string>& earlier, std::size_t used) {
    auto head = read_head(line);
    if (!head) return std::unexpected(std::move(head.error()));
    std::string key = std::move(head->key);
    std::string_view s = line.substr(head->value_at);
    // The entry is "KEY=value" and a NUL.
    const std::size_t overhead = key.size() + 2;
    if (overhead > max_entry_bytes) return std::unexpected(entry_too_long());
    if (overhead > max_total_bytes - used) return std::unexpected(file_too_long());
    ValueLimit limit{max_entry_bytes - overhead, entry_too_long};
    if (max_total_bytes - used - overhead < limit.bytes) limit = {max_total_bytes - used - overhead, file_too_long};
    if (s.empty() || s.front() == '#') return DotenvEntry{std::move(key), ""};
    auto value = ValueParser(s, lookup, earlier, limit).parse();
    if (!value) return std::unexpected(value.error());
    // The environment cannot hold a NUL, so such an entry is not taken.
    if (value->find('\0') != std::string::npos)
        return std::unexpected(Reason("the value holds a NUL character, which no setting can hold"));
    return DotenvEntry{std::move(key), std::move(*value)};
}

// Every carriage return right before a line feed goes, not only the last
// one: a save turns CR LF into LF, so "\r\r\n" is stored as "\r\n", and the
// saved file must read as the text the save check read.
std::string normalise_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            size_t run = text.find_first_not_of('\r', i);
            if (run != std::string_view::npos && text[run] == '\n') {
                i = run - 1;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace

DotenvReading read_dotenv(std::string_view raw, const EnvLookup& lookup) {
    std::string text = normalise_line_ends(raw);
    DotenvReading reading;
    std::map<std::string, std::string> earlier;
    std::size_t used = 0;
    std::string_view rest = text;
    std::string_view line;
    size_t number = 1;
    while (!rest.empty()) {
        size_t first = number;
        auto end = logical_line_end(rest);
        if (!end) {
            reading.rejected.push_back({first, ValueParser::unclosed_quote()});
            break;
        }
        line = rest.substr(0, *end);
        rest.remove_prefix(std::min(*end + 1, rest.size()));
        number += static_cast<size_t>(std::count(line.begin(), line.end(), '\n')) + 1;
        std::string_view content = skip_white(line);
        if (content.empty() || content.front() == '#') continue;
        if (!base::is_valid_utf8(line)) {
            reading.rejected.push_back({first, "not valid UTF-8 text"});
            continue;
        }
        auto entry = parse_entry(line, lookup, earlier, used);
        if (!entry) {
            reading.rejected.push_back({first, std::move(entry.error())});
            continue;
        }
        used += entry->key.size() + entry->value.size() + 2;
        earlier[entry->key] = entry->value;
        reading.entries.push_back(std::move(*entry));
    }
    return reading;
}

std::vector<DotenvEntry> parse_dotenv(std::string_view text, const EnvLookup& lookup) {
    return read_dotenv(text, lookup).entries;
}

std::optional<DotenvRejection> first_dotenv_rejection(std::string_view text) {
    // Substitution decides only whether a value outgrows what the environment
    // holds, and the environment of the next start is not known here: the
    // text is judged on its own.
    auto reading = read_dotenv(text, [](const std::string&) { return std::optional<std::string>{}; });
    if (reading.rejected.empty()) return std::nullopt;
    return std::move(reading.rejected.front());
}

}  // namespace gf::core
