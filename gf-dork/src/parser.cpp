/*
 * Turns the token list into a tree by recursive descent. parse_query starts parse_or, which calls
 * parse_and for each alternative, which calls parse_unary for each operand; a group leads back to
 * parse_or. All of them share one position that only moves forward, and the first error is passed
 * straight up.
 */
#include "parser.hpp"

#include "gf/dork/limits.hpp"
#include "gf/dork/normalize.hpp"
#include "gf/dork/qualifier.hpp"

namespace gf::dork::detail {
namespace {

DorkError error_of(DorkErrorKind kind) { return DorkError{kind, {}, 0}; }

// Needs at least one operand. Returning a lone one unwrapped is why "(a)" yields just the term and
// why And and Or hold two or more children.
DorkExpr one_or_many(std::vector<DorkExpr> operands, bool conjunction) {
    if (operands.size() == 1) return std::move(operands.front());
    if (conjunction) return DorkExpr{And{std::move(operands)}};
    return DorkExpr{Or{std::move(operands)}};
}

// Raises the nesting level for one unary step and lowers it again on every
// way out, errors included.
class LevelGuard {
public:
    explicit LevelGuard(unsigned& level) : level_(level) { ++level_; }
    ~LevelGuard() { --level_; }
    // A copy would lower the shared level a second time.
    LevelGuard(const LevelGuard&) = delete;
    LevelGuard& operator=(const LevelGuard&) = delete;

private:
    unsigned& level_;
};

}  // namespace

// Runs of one operator act as one, so "a||b" parses like "a|b".
void DorkParser::skip_all(DorkTokenKind kind) {
    while (next_is(kind)) ++pos_;
}

std::expected<DorkExpr, DorkError> DorkParser::parse_query() {
    auto tree = parse_or();
    if (!tree) return tree;
    // parse_or leaves a ")" that no group opened, so "a)" is refused here.
    if (!at_end()) {
        if (next_is(DorkTokenKind::RParen)) return std::unexpected(error_of(DorkErrorKind::UnmatchedParen));
        return std::unexpected(DorkError{DorkErrorKind::Unexpected, std::string(tokens_[pos_].text()), 0});
    }
    return tree;
}

DorkParser::Result DorkParser::parse_or() {
    skip_all(DorkTokenKind::Pipe);
    std::vector<DorkExpr> alternatives;
    auto first = parse_and();
    if (!first) return first;
    alternatives.push_back(std::move(*first));
    while (next_is(DorkTokenKind::Pipe)) {
        skip_all(DorkTokenKind::Pipe);
        // A trailing "|", at the end or before ")", adds nothing.
        if (at_end() || next_is(DorkTokenKind::RParen)) break;
        auto next = parse_and();
        if (!next) return next;
        alternatives.push_back(std::move(*next));
    }
    return one_or_many(std::move(alternatives), false);
}

DorkParser::Result DorkParser::parse_and() {
    std::vector<DorkExpr> operands;
    auto first = parse_unary();
    if (!first) return first;
    operands.push_back(std::move(*first));
    for (;;) {
        skip_all(DorkTokenKind::Plus);
        // Checked after the "+" run, so a trailing "+" adds nothing. The "|" or ")" is left for
        // the caller to consume.
        if (at_end() || next_is(DorkTokenKind::Pipe) || next_is(DorkTokenKind::RParen)) break;
        auto next = parse_unary();
        if (!next) return next;
        operands.push_back(std::move(*next));
    }
    return one_or_many(std::move(operands), true);
}

DorkParser::Result DorkParser::parse_unary() {
    skip_all(DorkTokenKind::Plus);
    const LevelGuard guard(level_);
    // The operand takes a level too, so 63 "(" around a word pass and 64 do not. Siblings do not
    // add up, and the check comes before any further recursion, which bounds the stack.
    if (level_ > max_nesting) return std::unexpected(error_of(DorkErrorKind::TooDeep));
    if (at_end()) return std::unexpected(error_of(DorkErrorKind::UnexpectedEnd));

    const DorkToken& token = tokens_[pos_];
    switch (token.kind) {
        case DorkTokenKind::Minus:
        case DorkTokenKind::Bang: {
            ++pos_;
            // Takes a single operand, so "-a b" negates only a; "-(a b)" negates both.
            auto inner = parse_unary();
            if (!inner) return inner;
            return DorkExpr{Not{std::move(*inner)}};
        }
        case DorkTokenKind::LParen: {
            ++pos_;
            auto inner = parse_or();
            if (!inner) return inner;
            // parse_or stops only at the end or at a ")", so anything else here means the tokens
            // ran out.
            if (!next_is(DorkTokenKind::RParen)) return std::unexpected(error_of(DorkErrorKind::UnclosedParen));
            ++pos_;
            return inner;
        }
        case DorkTokenKind::RParen: return std::unexpected(error_of(DorkErrorKind::UnmatchedParen));
        case DorkTokenKind::Word: {
            ++pos_;
            // Normalized once more, so "tag:tag:x" loses both prefixes.
            std::string word = normalize_word(token.word);
            // Tested after the prefix is gone, so "tag:tag:sort:new" still becomes a qualifier.
            if (is_qualifier_tag(word)) return DorkExpr{Qualifier{std::move(word)}};
            return DorkExpr{Term{std::move(word)}};
        }
        case DorkTokenKind::Pipe:
        case DorkTokenKind::Plus: break;
    }
    // A "|" where an operand is due ends here, as in "-|a"; any "+" was skipped above.
    return std::unexpected(DorkError{DorkErrorKind::Unexpected, std::string(token.text()), 0});
}

}  // namespace gf::dork::detail
