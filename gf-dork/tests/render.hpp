#pragma once
// Compact text forms of tokens, trees and branches, so that tables of cases
// read as the queries they test.
#include "gf/dork/dork.hpp"

#include <string>
#include <vector>

namespace gf::dork::testing {

// Words in brackets, operators as written: "[a] - [b]".
inline std::string render(const std::vector<DorkToken>& tokens) {
    std::string out;
    for (const auto& token : tokens) {
        if (!out.empty()) out += ' ';
        if (token.kind == DorkTokenKind::Word) {
            out += '[' + token.word + ']';
        } else {
            out += token.text();
        }
    }
    return out;
}

// Terms bare, qualifiers as Q(word), the rest as And(...), Or(...), Not(...).
inline std::string render(const DorkExpr& expr) {
    if (const auto* term = std::get_if<Term>(&expr.node)) return term->word;
    if (const auto* qualifier = std::get_if<Qualifier>(&expr.node)) return "Q(" + qualifier->word + ")";
    if (const auto* negation = std::get_if<Not>(&expr.node)) return "Not(" + render(negation->child()) + ")";
    const bool conjunction = std::holds_alternative<And>(expr.node);
    const auto& children =
        conjunction ? std::get<And>(expr.node).children : std::get<Or>(expr.node).children;
    std::string out = conjunction ? "And(" : "Or(";
    for (std::size_t i = 0; i < children.size(); ++i) {
        if (i > 0) out += ", ";
        out += render(children[i]);
    }
    return out + ")";
}

// "[a, c] [a, d]"; an empty branch is "[]".
inline std::string render(const std::vector<Branch>& branches) {
    std::string out;
    for (const auto& branch : branches) {
        if (!out.empty()) out += ' ';
        out += '[';
        for (std::size_t i = 0; i < branch.size(); ++i) {
            if (i > 0) out += ", ";
            out += branch[i];
        }
        out += ']';
    }
    return out;
}

// The tree, or the error text prefixed with "error: ".
inline std::string parse_rendered(std::string_view query) {
    auto parsed = parse_dork(query);
    if (!parsed) return "error: " + parsed.error().message();
    return render(*parsed);
}

}  // namespace gf::dork::testing
