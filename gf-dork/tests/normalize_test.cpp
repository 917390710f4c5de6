#include "gf/dork/normalize.hpp"
#include "gf/dork/qualifier.hpp"

#include <gtest/gtest.h>

namespace gf::dork {
namespace {

TEST(NormalizeWord, FullUnicodeLowerCasing) {
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"Cats", "cats"},
        {"ÉCOLE", "école"},
        {"ΟΔΟΣ", "οδος"},        // a final capital sigma becomes the final form
        {"ΣΑ", "σα"},            // not at the end
        {"ΑΣ.Β", "ασ.β"},        // a cased letter follows across the "."
        {"Σ", "σ"},              // no cased letter before it
        {"İ", "i\u0307"},        // full mapping: two code points
        {"I", "i"},              // root locale, not Turkish
        {"ẞ", "ß"},
        {"ǅ", "ǆ"},
        {"ＡＢＣ", "ａｂｃ"},
        {"猫", "猫"},
    };
    for (const auto& [word, lower] : cases) EXPECT_EQ(normalize_word(word), lower) << word;
}

TEST(NormalizeWord, OneTagPrefixRemovedUnlessNothingRemains) {
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"tag:cat", "cat"},
        {"TAG:Cat", "cat"},
        {"tag:", "tag:"},
        {"Tag:", "tag:"},
        {"tag:tag:x", "tag:x"},
        {"tags:x", "tags:x"},
        {"xtag:y", "xtag:y"},
        {"tag:ΟΔΟΣ", "οδος"},
    };
    for (const auto& [word, normal] : cases) EXPECT_EQ(normalize_word(word), normal) << word;
}

TEST(NormalizeWord, IllFormedInputDoesNotFail) {
    // Reachable only through a direct call; the lexer never passes such bytes.
    const std::string odd = "A\xff" "B";
    const std::string out = normalize_word(odd);
    EXPECT_FALSE(out.empty());
}

TEST(IsQualifierTag, PrefixesByteWise) {
    const std::vector<std::pair<std::string_view, bool>> cases = {
        {"text:", true},          {"text:foo", true},       {"sort:popular", true}, {"match:exact", true},
        {"minfav:10", true},      {"since:2024-01-01", true}, {"until:x", true},    {"source:pixiv", false},
        {"creator:fanbox/1", false}, {"tag:x", false},      {"sort", false},        {"Sort:x", false},
        {"xsort:y", false},       {"", false},
    };
    for (const auto& [word, qualifier] : cases) EXPECT_EQ(is_qualifier_tag(word), qualifier) << word;
}

}  // namespace
}  // namespace gf::dork
