// libFuzzer target: any bytes go through parse_dork; an accepted tree must
// expand to exactly branch_count branches without repeated words, and every
// branch of a negation-free query must match its own words.
#include "gf/dork/dork.hpp"

#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

namespace {

using namespace gf::dork;

// Traps rather than asserts, so the checks still run when NDEBUG is defined and a failed one stops
// the fuzzer as a crash.
void check(bool condition) {
    if (!condition) __builtin_trap();
}

bool has_negation(const DorkExpr& expr) {
    if (std::holds_alternative<Not>(expr.node)) return true;
    const std::vector<DorkExpr>* children = nullptr;
    if (const auto* all = std::get_if<And>(&expr.node)) children = &all->children;
    if (const auto* any = std::get_if<Or>(&expr.node)) children = &any->children;
    if (children == nullptr) return false;
    // The parser collapses a single operand to the operand itself, so an And or Or with fewer than
    // two children is a broken tree.
    check(children->size() >= 2);
    for (const auto& child : *children) {
        if (has_negation(child)) return true;
    }
    return false;
}

void check_tree(const DorkExpr& tree) {
    const std::uint64_t count = branch_count(tree);
    check(count <= max_branches);
    check(expansion_word_bound(tree) <= max_expansion_words);

    const auto branches = expand_branches(tree);
    check(branches.size() == count);
    for (const auto& branch : branches) {
        // The set drops repeats, so equal sizes mean that no word occurs twice in the branch.
        const std::set<std::string> distinct(branch.begin(), branch.end());
        check(distinct.size() == branch.size());
    }

    // Without a Not, extra tags can never turn a match off, so a branch's own words must satisfy
    // the tree. With one they may not: "a -a" expands to the branch {a}, which the query rejects.
    const bool monotone = !has_negation(tree);
    std::size_t checked = 0;
    for (const auto& branch : branches) {
        // Matches at most 16 of up to 1024 branches, which keeps one input cheap.
        if (++checked > 16) break;
        const std::set<std::string> tags(branch.begin(), branch.end());
        if (monotone) check(matches_tags(tree, tags));
    }
    const std::set<std::string> none;
    // The result is ignored because either answer can be right: "-a" matches an empty set and "a"
    // does not.
    matches_tags(tree, none);

    for (const auto& word : collect_tags(tree)) check(!word.empty());

    const DorkExpr copy = tree;
    check(copy == tree);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view query(reinterpret_cast<const char*>(data), size);
    for (const auto& token : tokenize(query)) {
        check(!token.text().empty());
    }
    const auto parsed = parse_dork(query);
    if (parsed) {
        check_tree(*parsed);
    } else {
        check(!parsed.error().message().empty());
    }
    return 0;
}
