/*
 * Builds the user's text for a refused query from the error's kind, adding the token or count
 * where that kind carries one and quoting the limits from their constants.
 */
#include "gf/dork/error.hpp"

#include "gf/dork/limits.hpp"

namespace gf::dork {

std::string DorkError::message() const {
    switch (kind) {
        case DorkErrorKind::UnexpectedEnd: return "expected a tag or '(' but the query ended";
        case DorkErrorKind::Unexpected: return "expected a tag or '(' but found '" + token + "'";
        case DorkErrorKind::UnclosedParen: return "a '(' is never closed";
        case DorkErrorKind::UnmatchedParen: return "a ')' has no matching '('";
        case DorkErrorKind::TooDeep:
            return "query is nested too deeply (more than " + std::to_string(max_nesting) + " levels)";
        case DorkErrorKind::TooManyBranches:
            // The count may have saturated, in which case the largest 64-bit number is printed
            // instead of the real total.
            return "query expands to " + std::to_string(count) + " search branches (limit " +
                   std::to_string(max_branches) + ") - simplify the OR groups";
        case DorkErrorKind::Empty: return "empty query";
        case DorkErrorKind::TooLarge:
            return "query is too long: its search branches would hold " + std::to_string(count) +
                   " words (limit " + std::to_string(max_expansion_words) + ") - shorten the query";
    }
    // Each enumerator returns above, so only a kind outside the enumeration gets here.
    return "invalid query";
}

}  // namespace gf::dork
