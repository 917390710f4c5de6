#include "gf/dork/branch_count.hpp"

#include "saturating.hpp"

namespace gf::dork {
namespace {

using detail::add_saturating;
using detail::mul_saturating;

// Branches and words of one subtree's expansion; the words are an upper
// bound, as repeats inside a branch are not removed here.
struct Size {
    std::uint64_t branches;
    std::uint64_t words;
};

template <bool with_words>
Size size_of(const DorkExpr& expr) {
    if (std::holds_alternative<Term>(expr.node)) return {1, 1};
    if (std::holds_alternative<Qualifier>(expr.node)) return {1, 1};
    if (std::holds_alternative<Not>(expr.node)) return {1, 0};
    if (const auto* any = std::get_if<Or>(&expr.node)) {
        Size total{0, 0};
        for (const auto& child : any->children) {
            const Size s = size_of<with_words>(child);
            total.branches = add_saturating(total.branches, s.branches);
            if constexpr (with_words) total.words = add_saturating(total.words, s.words);
        }
        return total;
    }
    // And: every branch so far times every branch of the child, each combined
    // branch holding the words of both.
    Size total{1, 0};
    for (const auto& child : std::get<And>(expr.node).children) {
        const Size s = size_of<with_words>(child);
        if (s.branches == 0) continue;
        if constexpr (with_words) {
            total.words = add_saturating(mul_saturating(total.words, s.branches),
                                         mul_saturating(s.words, total.branches));
        }
        total.branches = mul_saturating(total.branches, s.branches);
    }
    return total;
}

}  // namespace

std::uint64_t branch_count(const DorkExpr& expr) { return size_of<false>(expr).branches; }

std::uint64_t expansion_word_bound(const DorkExpr& expr) { return size_of<true>(expr).words; }

}  // namespace gf::dork
