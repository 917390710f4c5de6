/*
 * Spells a token as query text. Operators come from fixed literals, a word from the token's own
 * storage, so that view must not outlive the token.
 */
#include "gf/dork/token.hpp"

namespace gf::dork {

std::string_view DorkToken::text() const {
    switch (kind) {
        case DorkTokenKind::Word: return word;
        case DorkTokenKind::Plus: return "+";
        case DorkTokenKind::Pipe: return "|";
        case DorkTokenKind::Minus: return "-";
        case DorkTokenKind::Bang: return "!";
        case DorkTokenKind::LParen: return "(";
        case DorkTokenKind::RParen: return ")";
    }
    return {};
}

}  // namespace gf::dork
