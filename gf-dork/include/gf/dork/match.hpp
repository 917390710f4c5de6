#pragma once
#include "gf/dork/expr.hpp"

#include <concepts>
#include <string>

namespace gf::dork {

// A non-owning view of any set of tag texts that answers contains(std::string)
// (std::set, std::unordered_set, flat sets...), so matching can look words up
// without copying the set or building keys.
class TagLookup {
public:
    template <class Set>
        requires(!std::same_as<Set, TagLookup>) && requires(const Set& s, const std::string& w) {
            { s.contains(w) } -> std::convertible_to<bool>;
        }
    TagLookup(const Set& set)  // NOLINT: implicit on purpose
        : set_(&set), contains_([](const void* s, const std::string& w) -> bool {
              return static_cast<const Set*>(s)->contains(w);
          }) {}

    bool contains(const std::string& word) const { return contains_(set_, word); }

private:
    const void* set_;
    bool (*contains_)(const void*, const std::string&);
};

// The whole query evaluated against one item's tags (exact text equality).
// Qualifiers always hold; And and Or stop at the first deciding child.
// Allocates nothing.
bool matches_tags(const DorkExpr& expr, TagLookup tags);

}  // namespace gf::dork
