#pragma once
// Why a tag query was refused; message() is the text the user sees.
#include <cstdint>
#include <string>

namespace gf::dork {

enum class DorkErrorKind {
    UnexpectedEnd,
    Unexpected,
    UnclosedParen,
    UnmatchedParen,
    TooDeep,
    TooManyBranches,
    Empty,
    TooLarge,
};

struct DorkError {
    DorkErrorKind kind = DorkErrorKind::Empty;
    std::string token;        // Unexpected: the offending token's text
    std::uint64_t count = 0;  // TooManyBranches: branches; TooLarge: words

    std::string message() const;
    bool operator==(const DorkError&) const = default;
};

}  // namespace gf::dork
