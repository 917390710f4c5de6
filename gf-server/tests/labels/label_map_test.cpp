#include "labels/label_map.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace gf::labels
