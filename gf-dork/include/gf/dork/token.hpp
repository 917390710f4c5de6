#pragma once
// One lexical token of a tag query.
#include <string>
#include <string_view>

namespace gf::dork {

enum class DorkTokenKind { Word, Plus, Pipe, Minus, Bang, LParen, RParen };

struct DorkToken {
    DorkTokenKind kind = DorkTokenKind::Word;
    std::string word;  // Word only: the normalized word

    // How the token is named in messages: the word itself, or its operator character.
    std::string_view text() const;

    bool operator==(const DorkToken&) const = default;
};

}  // namespace gf::dork
