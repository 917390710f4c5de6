/*
 * Checks the filter rules from directive text to decision. A table of cases runs each value
 * through filter_from_value and probes the result, so the fallback to the default is covered as
 * well. Separate tests look at what parse_filter itself rejects and at the process-wide filter
 * behind enabled(). That last test changes global state, so its steps depend on their order.
 */
#include "gf/log/filter.hpp"

#include <gtest/gtest.h>

namespace gf::log {
namespace {

struct Probe {
    const char* target;
    Level level;
    bool passes;
};

struct Case {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    // nullopt stands for an unset value and gives the default filter; "" is a set value without
    // directives.
    std::optional<std::string_view> value;
    std::vector<Probe> probes;
};

class FilterValue : public ::testing::TestWithParam<Case> {};

TEST_P(FilterValue, DecidesEachTarget) {
    auto filter = filter_from_value(GetParam().value);
    for (const auto& p : GetParam().probes)
        EXPECT_EQ(filter.enabled(p.level, p.target), p.passes)
            << GetParam().name << ": " << p.target << " at " << static_cast<int>(p.level);
}

// In most_specific_wins, Gleanfold::curator::worker at warn (3) meets its own error (4) directive
// first and is stopped, though the shorter Gleanfold::curator=trace would pass it. In the cases
// with a bad directive, http_client at info being off shows that the whole default came back, not
// just the good part of the text.
INSTANTIATE_TEST_SUITE_P(
    Rules, FilterValue,
    ::testing::Values(
        Case{"unset_is_the_default",
             std::nullopt,
             {{"Gleanfold", Level::info, true},
              {"Gleanfold::store", Level::debug, false},
              {"py_worker", Level::info, true},
              {"http_server", Level::info, false},
              {"http_server::conn", Level::warn, true},
              {"http_client", Level::debug, false},
              {"http_client", Level::error, true}}},
        Case{"bare_level_applies_everywhere",
             "debug",
             {{"Gleanfold", Level::debug, true},
              {"http_server", Level::debug, true},
              {"http_client", Level::trace, false}}},
        Case{"most_specific_wins",
             "warn,Gleanfold=info,Gleanfold::curator=trace,Gleanfold::curator::worker=error",
             {{"other", Level::info, false},
              {"Gleanfold", Level::info, true},
              {"Gleanfold::store", Level::debug, false},
              {"Gleanfold::curator::pipeline", Level::trace, true},
              {"Gleanfold::curator::worker", Level::warn, false},
              {"Gleanfold::curator::worker", Level::error, true}}},
        Case{"off_silences",
             "off,py_worker=info",
             {{"Gleanfold", Level::error, false}, {"py_worker", Level::info, true}}},
        Case{"later_equal_directive_wins", "Gleanfold=error,Gleanfold=debug", {{"Gleanfold", Level::debug, true}}},
        Case{"case_and_spaces", " Gleanfold = DEBUG , Warn ", {{"Gleanfold", Level::debug, true}, {"x", Level::info, false}}},
        Case{"target_only_directives_leave_others_off", "Gleanfold=info", {{"gf_client::client", Level::error, false}}},
        Case{"one_bad_directive_discards_all",
             "debug,Gleanfold=loud",
             {{"Gleanfold", Level::debug, false}, {"Gleanfold", Level::info, true}, {"http_client", Level::info, false}}},
        Case{"bare_word_is_bad", "Gleanfold", {{"Gleanfold", Level::debug, false}, {"http_server", Level::info, false}}},
        Case{"empty_target_is_bad", "=debug", {{"Gleanfold", Level::debug, false}}},
        Case{"empty_value_has_no_directives",
             "",
             {{"Gleanfold", Level::info, true}, {"http_server", Level::info, true}, {"Gleanfold", Level::debug, false}}},
        Case{"empty_items_skipped", "debug,,", {{"Gleanfold", Level::debug, true}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Calls parse_filter directly, since filter_from_value would hide a rejection behind the default.
TEST(ParseFilter, ReportsRejection) {
    EXPECT_FALSE(parse_filter("info,verbose").has_value());
    EXPECT_FALSE(parse_filter("a=b=c").has_value());
    // An assertion that ends the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(parse_filter("a=warn,info").has_value());
    EXPECT_EQ(parse_filter("a=warn,info")->directives().size(), 2u);
}

}  // namespace
}  // namespace gf::log

#include "gf/log/install.hpp"

namespace gf::log {
namespace {

// The first two checks need a process in which nothing has been installed yet.
TEST(Install, EnabledFollowsTheInstalledFilter) {
    EXPECT_TRUE(enabled(Level::info, "Gleanfold"));  // the default before any install
    EXPECT_FALSE(enabled(Level::info, "http_client"));
    // The bare error directive covers Gleanfold, so warn is stopped there, while the longer store
    // target still passes trace.
    install({*parse_filter("Gleanfold::store=trace,error"), false});
    EXPECT_TRUE(enabled(Level::trace, "Gleanfold::store"));
    EXPECT_FALSE(enabled(Level::warn, "Gleanfold"));
    // Puts the default back, so that later tests in the same process do not inherit the strict
    // filter.
    install({default_filter(), false});
    EXPECT_TRUE(enabled(Level::info, "Gleanfold"));
}

}  // namespace
}  // namespace gf::log
