#include "labels/label_map.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

namespace gf::labels {
namespace {

// Many appends, enough to fold the changes into the table several times:
// every map must equal a plain model, and every older snapshot must still
// equal the model as it was when the snapshot was taken.
TEST(LabelMap, MatchesPlainModelAcrossFolds) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> file(0, 9000), kind(0, 3);
    const char* values[] = {"petrified", "partial", "normal"};
    LabelMap map;
    PlainLabels model;
    std::vector<std::pair<LabelMap, PlainLabels>> kept;
    for (int round = 0; round < 40; ++round) {
        std::vector<LabelEntry> batch;
        for (int i = 0; i < 500; ++i) {
            int k = kind(rng);
            std::string name = "f";
            name += std::to_string(file(rng));
            LabelEntry e{name, k == 3 ? std::nullopt : std::optional<std::string>(values[k]), 0,
                         {}, {}};
            if (e.label) model.insert_or_assign(e.file, *e.label);
            else model.erase(e.file);
            batch.push_back(std::move(e));
        }
        map = map.with(batch);
        ASSERT_EQ(map.size(), model.size()) << round;
        if (round % 5 == 0) kept.emplace_back(map, model);
    }
    EXPECT_EQ(map.to_plain(), model);
    for (const auto& [file, label] : model) ASSERT_EQ(*map.find(file), label);
    EXPECT_EQ(map.find("never"), nullptr);
    for (const auto& [old_map, old_model] : kept) EXPECT_EQ(old_map.to_plain(), old_model);
}

// Shares of the labels for threads: together every label once, for any
// number of shares, few or more than the map has labels.
TEST(LabelMap, PartsTogetherHoldEveryLabelOnce) {
    std::vector<LabelEntry> batch;
    PlainLabels model;
    for (int i = 0; i < 3000; ++i) {
        std::string name = "img_" + std::to_string(i * 7919 % 100'003) + ".png";
        model.insert_or_assign(name, i % 2 ? "normal" : "partial");
        batch.push_back(LabelEntry{name, model.at(name), 0, {}, {}});
    }
    const LabelMap map = LabelMap().with(batch);
    for (std::size_t parts : {1u, 2u, 3u, 4u, 7u, 5000u}) {
        PlainLabels seen;
        std::size_t calls = 0;
        for (std::size_t part = 0; part < parts; ++part)
            map.for_each_part(part, parts, [&](const std::string& file, const std::string& label) {
                ++calls;
                seen.emplace(file, label);
            });
        EXPECT_EQ(calls, model.size()) << parts;
        EXPECT_EQ(seen, model) << parts;
    }
}

}  // namespace
// A map made whole from a load holds several labels in each of its small
// lists: every one is found, and changes made on top of it find them too.
TEST(LabelMap, MadeFromALoadFindsEveryLabel) {
    PlainLabels all;
    for (int i = 0; i < 300'000; ++i) all.emplace("img_" + std::to_string(static_cast<std::int64_t>(i) * 7919 % 1'000'003) + ".png", i % 2 ? "normal" : "partial");
    const PlainLabels model = all;
    LabelMap map(std::move(all));
    ASSERT_EQ(map.size(), model.size());
    for (const auto& [file, label] : model) ASSERT_EQ(map.find(file) ? *map.find(file) : "(none)", label) << file;
    EXPECT_EQ(map.find("img_x.png"), nullptr);
    EXPECT_EQ(map.to_plain(), model);
    PlainLabels after = model;
    std::vector<LabelEntry> changes;
    for (int i = 0; i < 2000; ++i) {
        std::string file = "img_" + std::to_string(static_cast<std::int64_t>(i) * 7919 % 1'000'003) + ".png";
        if (i % 3 == 0) {
            changes.push_back(LabelEntry{file, std::nullopt, 0, {}, {}});
            after.erase(file);
        } else {
            changes.push_back(LabelEntry{file, std::string("petrified"), 0, {}, {}});
            after.insert_or_assign(file, "petrified");
        }
        changes.push_back(LabelEntry{"new_" + std::to_string(i) + ".png", std::string("normal"), 0, {}, {}});
        after.insert_or_assign("new_" + std::to_string(i) + ".png", "normal");
    }
    const LabelMap changed = map.with(changes);
    EXPECT_EQ(changed.size(), after.size());
    EXPECT_EQ(changed.to_plain(), after);
    for (const auto& [file, label] : after) ASSERT_EQ(changed.find(file) ? *changed.find(file) : "(none)", label) << file;
    EXPECT_EQ(map.to_plain(), model);
}

}  // namespace gf::labels
