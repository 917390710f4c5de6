/*
 * Runs a query through the lexer, the parser and then the two size limits, returning the first
 * error met.
 */
#include "gf/dork/parse.hpp"

#include "gf/dork/branch_count.hpp"
#include "gf/dork/lexer.hpp"
#include "gf/dork/limits.hpp"
#include "parser.hpp"

#include <algorithm>

namespace gf::dork {
namespace {

// "+ |" counts as empty, while a lone "-" goes on to the parser and gets its more exact error.
bool has_operand_token(const std::vector<DorkToken>& tokens) {
    return std::any_of(tokens.begin(), tokens.end(), [](const DorkToken& t) {
        return t.kind != DorkTokenKind::Plus && t.kind != DorkTokenKind::Pipe;
    });
}

}  // namespace

std::expected<DorkExpr, DorkError> parse_dork(std::string_view query) {
    auto tokens = tokenize(query);
    if (!has_operand_token(tokens)) return std::unexpected(DorkError{DorkErrorKind::Empty, {}, 0});

    auto tree = detail::DorkParser(std::move(tokens)).parse_query();
    if (!tree) return tree;

    // Both limits are read off the tree before anything is expanded.
    const std::uint64_t branches = branch_count(*tree);
    // Eleven two-way OR groups side by side give 2048 branches and are refused. A saturated count
    // also exceeds the limit, so overflow cannot slip under it.
    if (branches > max_branches) return std::unexpected(DorkError{DorkErrorKind::TooManyBranches, {}, branches});
    const std::uint64_t words = expansion_word_bound(*tree);
    if (words > max_expansion_words) return std::unexpected(DorkError{DorkErrorKind::TooLarge, {}, words});
    return tree;
}

}  // namespace gf::dork
