#include "gf/dork/lexer.hpp"

#include "gf/dork/normalize.hpp"
#include "utf8.hpp"

#include <optional>

namespace gf::dork {
namespace {

std::optional<DorkTokenKind> operator_kind(char32_t c) {
    switch (c) {
        case '+': return DorkTokenKind::Plus;
        case '|': return DorkTokenKind::Pipe;
        case '-': return DorkTokenKind::Minus;
        case '!': return DorkTokenKind::Bang;
        case '(': return DorkTokenKind::LParen;
        case ')': return DorkTokenKind::RParen;
        default: return std::nullopt;
    }
}

bool word_char_at(std::string_view query, std::size_t pos) {
    return pos < query.size() && is_word_char(detail::decode_at(query, pos).c);
}

// The end of the word starting at `pos`: a "-" stays inside only when a word
// character follows it, so "since:2024-01-01" is one word and "a-" is not.
std::size_t word_end(std::string_view query, std::size_t pos) {
    while (pos < query.size()) {
        const auto [c, length] = detail::decode_at(query, pos);
        if (is_word_char(c)) {
            pos += length;
        } else if (c == '-' && word_char_at(query, pos + 1)) {
            pos += 1;
        } else {
            break;
        }
    }
    return pos;
}

}  // namespace

std::vector<DorkToken> tokenize(std::string_view query) {
    std::vector<DorkToken> tokens;
    std::size_t pos = 0;
    while (pos < query.size()) {
        const auto [c, length] = detail::decode_at(query, pos);
        if (const auto kind = operator_kind(c)) {
            tokens.push_back({*kind, {}});
            pos += length;
        } else if (is_word_char(c)) {
            const std::size_t end = word_end(query, pos);
            tokens.push_back({DorkTokenKind::Word, normalize_word(query.substr(pos, end - pos))});
            pos = end;
        } else {
            // Blanks, punctuation, symbols and ill-formed bytes only separate words.
            pos += length;
        }
    }
    return tokens;
}

}  // namespace gf::dork
