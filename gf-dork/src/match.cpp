/*
 * Evaluates a query tree by recursion over And and Or, looking each term up in the caller's tag
 * set.
 */
#include "gf/dork/match.hpp"

namespace gf::dork {

bool matches_tags(const DorkExpr& expr, TagLookup tags) {
    const DorkExpr* node = &expr;
    bool negated = false;
    // A run of negations is peeled in a loop, each one flipping the flag, so "--a" gives the same
    // answer as "a".
    while (const auto* negation = std::get_if<Not>(&node->node)) {
        negated = !negated;
        node = &negation->child();
    }
    bool holds = true;
    if (const auto* term = std::get_if<Term>(&node->node)) {
        holds = tags.contains(term->word);
    } else if (const auto* all = std::get_if<And>(&node->node)) {
        for (const auto& child : all->children) {
            if (!matches_tags(child, tags)) {
                holds = false;
                break;
            }
        }
    } else if (const auto* any = std::get_if<Or>(&node->node)) {
        holds = false;
        for (const auto& child : any->children) {
            if (matches_tags(child, tags)) {
                holds = true;
                break;
            }
        }
    }
    // A qualifier is a search setting, not a tag: it always holds.
    return holds != negated;
}

}  // namespace gf::dork
