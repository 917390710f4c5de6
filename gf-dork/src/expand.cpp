#include "gf/dork/expand.hpp"

#include "gf/dork/limits.hpp"
#include "saturating.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_map>

namespace gf::dork {
namespace {

// The branches of one subtree as word ids in one flat buffer: branch i is
// ids[start(i), ends[i]). Combining branches then copies integers, finding a
// repeat is one array look-up, and a whole expansion costs two allocations.
struct IdExpansion {
    std::vector<std::uint32_t> ids;
    std::vector<std::uint32_t> ends;

    std::size_t size() const { return ends.size(); }
    std::uint32_t start(std::size_t i) const { return i == 0 ? 0 : ends[i - 1]; }
    bool is_one_empty_branch() const { return ends.size() == 1 && ends[0] == 0; }
};

class Expander {
public:
    std::vector<Branch> run(const DorkExpr& root) {
        const IdExpansion expansion = expand(root);
        std::vector<Branch> out(expansion.size());
        for (std::size_t i = 0; i < expansion.size(); ++i) {
            out[i].reserve(expansion.ends[i] - expansion.start(i));
            for (std::uint32_t k = expansion.start(i); k < expansion.ends[i]; ++k) {
                out[i].push_back(*words_[expansion.ids[k]]);
            }
        }
        return out;
    }

private:
    std::uint32_t intern(const std::string& word) {
        const auto [it, inserted] = ids_.try_emplace(word, static_cast<std::uint32_t>(words_.size()));
        if (inserted) {
            words_.push_back(&word);
            mark_.push_back(0);
        }
        return it->second;
    }

    static const std::string* word_of(const DorkExpr& expr) {
        if (const auto* term = std::get_if<Term>(&expr.node)) return &term->word;
        if (const auto* qualifier = std::get_if<Qualifier>(&expr.node)) return &qualifier->word;
        return nullptr;
    }

    IdExpansion expand(const DorkExpr& expr) {
        if (const auto* word = word_of(expr)) return {{intern(*word)}, {1}};
        // A negation pushes nothing to a search; it acts only when matching.
        if (std::holds_alternative<Not>(expr.node)) return {{}, {0}};
        if (const auto* any = std::get_if<Or>(&expr.node)) {
            IdExpansion out;
            for (const auto& child : any->children) {
                const IdExpansion part = expand(child);
                const auto offset = static_cast<std::uint32_t>(out.ids.size());
                out.ids.insert(out.ids.end(), part.ids.begin(), part.ids.end());
                for (const auto end : part.ends) out.ends.push_back(offset + end);
            }
            return out;
        }
        return expand_and(std::get<And>(expr.node));
    }

    // Every choice of one branch per child, the first child varying slowest;
    // each combined branch is the children's words in order, repeats dropped.
    IdExpansion expand_and(const And& node) {
        // Neighbouring single-branch children are one part: there is nothing
        // to choose between them, only words to append.
        std::vector<IdExpansion> parts;
        auto single_part = [&]() -> IdExpansion& {
            if (parts.empty() || parts.back().size() != 1) parts.push_back({{}, {0}});
            return parts.back();
        };
        for (const auto& child : node.children) {
            if (const auto* word = word_of(child)) {
                IdExpansion& part = single_part();
                part.ids.push_back(intern(*word));
                part.ends[0] = static_cast<std::uint32_t>(part.ids.size());
                continue;
            }
            IdExpansion part = expand(child);
            // No branch: the child is skipped. One empty branch changes nothing.
            if (part.size() == 0 || part.is_one_empty_branch()) continue;
            if (part.size() == 1) {
                IdExpansion& into = single_part();
                into.ids.insert(into.ids.end(), part.ids.begin(), part.ids.end());
                into.ends[0] = static_cast<std::uint32_t>(into.ids.size());
                continue;
            }
            parts.push_back(std::move(part));
        }
        if (parts.empty()) return {{}, {0}};
        if (parts.size() == 1 && parts.front().size() > 1) return std::move(parts.front());

        IdExpansion out;
        std::uint64_t branches = 1;
        for (const auto& part : parts) branches = detail::mul_saturating(branches, part.size());
        out.ends.reserve(std::min(branches, max_branches));
        std::vector<std::size_t> choice(parts.size(), 0);
        for (;;) {
            const std::uint32_t stamp = next_stamp();
            for (std::size_t i = 0; i < parts.size(); ++i) {
                const IdExpansion& part = parts[i];
                for (std::uint32_t k = part.start(choice[i]); k < part.ends[choice[i]]; ++k) {
                    const std::uint32_t id = part.ids[k];
                    if (mark_[id] == stamp) continue;
                    mark_[id] = stamp;
                    out.ids.push_back(id);
                }
            }
            out.ends.push_back(static_cast<std::uint32_t>(out.ids.size()));
            std::size_t i = parts.size();
            while (i > 0) {
                --i;
                if (++choice[i] < parts[i].size()) break;
                choice[i] = 0;
                if (i == 0) return out;
            }
        }
    }

    std::uint32_t next_stamp() {
        if (++stamp_ == 0) {
            std::fill(mark_.begin(), mark_.end(), 0);
            stamp_ = 1;
        }
        return stamp_;
    }

    std::unordered_map<std::string_view, std::uint32_t> ids_;
    std::vector<const std::string*> words_;  // by id; the tree outlives the expansion
    std::vector<std::uint32_t> mark_;        // by id: the stamp of the branch that last took it
    std::uint32_t stamp_ = 0;
};

}  // namespace

std::vector<Branch> expand_branches(const DorkExpr& expr) { return Expander{}.run(expr); }

}  // namespace gf::dork
