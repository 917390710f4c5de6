/*
 * Checks user tags and presets, whose names are tidied before they are stored or matched. Tags
 * ignore outer blanks and letter case, so different spellings meet in one row; preset names lose
 * outer blanks but keep their case. Removals report how many rows went, and zero is no error.
 */
#include "catalog_fixture.hpp"
#include "store/presets.hpp"
#include "store/user_tags.hpp"

#include <gtest/gtest.h>

namespace gf::store::test {
namespace {

TEST_F(CatalogTest, UserTagAddRemoveAndOtherKindsUntouched) {
    auto id = add_item("k:1", "s", {"granite"});
    auto added = set_user_tag(*catalog, id, "  Marble\u00A0", false);
    ASSERT_TRUE(added);
    EXPECT_EQ(*added, 1);
    ASSERT_TRUE(set_user_tag(*catalog, id, "marble", false));  // again: still one row
    EXPECT_EQ(scalar("SELECT COUNT(*) || '|' || COALESCE(score, 'null') FROM tags WHERE kind='user'"), "1|null");

    // The item does have this tag, but from its source. Removal looks at user tags alone, so it
    // matches no row.
    auto not_user = set_user_tag(*catalog, id, "granite", true);
    ASSERT_TRUE(not_user);
    EXPECT_EQ(*not_user, 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tags WHERE tag='granite' AND kind='source'"), 1);

    auto removed = set_user_tag(*catalog, id, "MARBLE", true);
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tags WHERE kind='user'"), 0);
}

TEST_F(CatalogTest, UserTagOnUnknownItem) {
    // Nothing looks the item up first: the insert fails on the foreign key, while a removal merely
    // finds no row.
    auto add = set_user_tag(*catalog, 999, "x", false);
    ASSERT_FALSE(add);
    EXPECT_NE(add.error().message.find("FOREIGN KEY"), std::string::npos);
    auto remove = set_user_tag(*catalog, 999, "x", true);
    ASSERT_TRUE(remove);
    EXPECT_EQ(*remove, 0);
}

TEST_F(CatalogTest, PresetsSaveListDelete) {
    auto empty = list_presets(*catalog);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    ASSERT_TRUE(save_preset(*catalog, "  Portraits ", "vuzaviz", R"({"a":1})"));
    ASSERT_TRUE(save_preset(*catalog, "Landscapes", "general", "{}"));
    ASSERT_TRUE(save_preset(*catalog, "portraits", "vuzaviz", "{}"));  // letter case makes a second preset
    // Saves this close together could share a time, so fixed ones are set. The next save stamps
    // Portraits with the current time, far above 30, which gives the order Portraits, portraits
    // (30), Landscapes (20).
    exec("UPDATE presets SET updated = 10 WHERE name = 'Portraits'");
    exec("UPDATE presets SET updated = 20 WHERE name = 'Landscapes'");
    exec("UPDATE presets SET updated = 30 WHERE name = 'portraits'");
    ASSERT_TRUE(save_preset(*catalog, "Portraits", "general", R"({"b":2})"));

    auto list = list_presets(*catalog);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].name, "Portraits");  // re-saved: newest
    EXPECT_EQ((*list)[0].mode, "general");
    EXPECT_EQ((*list)[0].config_json, R"({"b":2})");
    EXPECT_EQ((*list)[1].name, "portraits");
    EXPECT_EQ((*list)[2].name, "Landscapes");

    auto gone = delete_preset(*catalog, " Landscapes ");
    ASSERT_TRUE(gone);
    EXPECT_EQ(*gone, 1);
    auto missing = delete_preset(*catalog, "nope");
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM presets"), 2);
}

}  // namespace
}  // namespace gf::store::test
