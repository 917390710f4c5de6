/*
 * Runs safe_name over tables of accepted and refused names, and has_forbidden_name_char over
 * single strings. An accepted name comes back trimmed of Unicode white space at both ends; a
 * refused one gives an empty result.
 */
#include "core/safe_name.hpp"

#include <gtest/gtest.h>

namespace gf::core {
namespace {

TEST(SafeName, AcceptsAndTrims) {
    // Device names need a digit from 1 to 9 after COM or LPT, so COM, COM0 and LPT10.png pass. 128
    // bytes is the longest accepted name.
    const std::pair<std::string, std::string> cases[] = {
        {"dataset", "dataset"},
        {"  my set \t", "my set"},
        {"\u00a0name\u3000", "name"},
        {"a.b", "a.b"},
        {"ends.", "ends."},
        {"Caf\u00e9 \u65e5\u672c", "Caf\u00e9 \u65e5\u672c"},
        {"COM0", "COM0"},
        {"LPT10.png", "LPT10.png"},
        {"CONSOLE", "CONSOLE"},
        {"conx.txt", "conx.txt"},
        {"COM", "COM"},
        {std::string(128, 'a'), std::string(128, 'a')},
    };
    for (const auto& [in, out] : cases) {
        auto got = safe_name(in);
        ASSERT_TRUE(got.has_value()) << in;
        EXPECT_EQ(*got, out);
    }
}

TEST(SafeName, Refuses) {
    // Device names match in either letter case and whatever follows the first dot, so aux.tar.gz
    // is refused just as CON is.
    const std::string cases[] = {
        "", "   ", std::string(129, 'a'),
        // 43 characters of three bytes each are 129 bytes.
        [] { std::string s; for (int i = 0; i < 43; ++i) s += "\u65e5"; return s; }(),
        "a..b", "..", "a/b", "a\\b", "c:x", ".hidden", "a\tb", "a\x01", "a\x7f", "a\u0085b",
        "a<b", "a>b", "a\"b", "a|b", "what?", "star*",
        "CON", "con", "Prn.txt", "aux.tar.gz", "NUL", "com1", "COM9.png", "lpt9.jpg", "LpT5",
    };
    for (const auto& c : cases) EXPECT_FALSE(safe_name(c).has_value()) << c;
}

TEST(SafeName, ForbiddenCharacterCheck) {
    EXPECT_FALSE(has_forbidden_name_char("plain name.txt"));
    EXPECT_FALSE(has_forbidden_name_char("\u00a0\u00c2"));  // C2 A0 and C3 82 are letters/space, not C1 controls
    EXPECT_TRUE(has_forbidden_name_char("\u009f"));
    EXPECT_TRUE(has_forbidden_name_char("a\nb"));
}

}  // namespace
}  // namespace gf::core
