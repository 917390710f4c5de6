#include "gf/dork/collect.hpp"

namespace gf::dork {
namespace {

void collect_into(const DorkExpr& expr, std::vector<std::string>& out) {
    if (const auto* term = std::get_if<Term>(&expr.node)) {
        out.push_back(term->word);
    } else if (const auto* qualifier = std::get_if<Qualifier>(&expr.node)) {
        out.push_back(qualifier->word);
    } else if (const auto* all = std::get_if<And>(&expr.node)) {
        for (const auto& child : all->children) collect_into(child, out);
    }
    // Words under an Or or a Not are not required of every match.
}

}  // namespace

std::vector<std::string> collect_tags(const DorkExpr& expr) {
    std::vector<std::string> out;
    collect_into(expr, out);
    return out;
}

}  // namespace gf::dork
