/*
 * Checks that a field renders its value when constructed: text quoted and escaped, the rest plain.
 */
#include "gf/log/log.hpp"

#include <gtest/gtest.h>

TEST(LogField, TextIsQuotedDisplayIsPlain) {
    EXPECT_EQ(gf::log::Field("a", "x\"y").value, "\"x\\\"y\"");
    EXPECT_EQ(gf::log::display("home", "C:\\Data").value, "C:\\Data");
    EXPECT_EQ(gf::log::Field("n", 42).value, "42");
    EXPECT_EQ(gf::log::Field("b", true).value, "true");
}
