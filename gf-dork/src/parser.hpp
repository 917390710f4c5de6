#pragma once
// Recursive descent over the token list, lowest precedence first:
// OR ("|") < AND (juxtaposition, "+") < unary ("-", "!", "(...)", words).
#include "gf/dork/error.hpp"
#include "gf/dork/expr.hpp"
#include "gf/dork/token.hpp"

#include <cstddef>
#include <expected>
#include <vector>

namespace gf::dork::detail {

class DorkParser {
public:
    explicit DorkParser(std::vector<DorkToken> tokens) : tokens_(std::move(tokens)) {}

    // The whole list: one OR level, then nothing may remain.
    std::expected<DorkExpr, DorkError> parse_query();

private:
    using Result = std::expected<DorkExpr, DorkError>;

    Result parse_or();
    Result parse_and();
    Result parse_unary();

    bool at_end() const { return pos_ >= tokens_.size(); }
    bool next_is(DorkTokenKind kind) const { return !at_end() && tokens_[pos_].kind == kind; }
    void skip_all(DorkTokenKind kind);

    std::vector<DorkToken> tokens_;
    std::size_t pos_ = 0;
    unsigned level_ = 0;
};

}  // namespace gf::dork::detail
