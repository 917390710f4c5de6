// The two escaped forms of outside text on a log line.
#include "gf/base/escape.hpp"

#include <gtest/gtest.h>

namespace gf::base {
namespace {

TEST(Escape, QuotedAndFreeForms) {
    struct Row {
        std::string in, quoted, controls;
    };
    // The two forms part ways at the quote, the backslash and the tab: only the quoted form
    // escapes these, while newline, carriage return and the other controls here are escaped in
    // both.
    const Row rows[] = {
        {"plain é", "plain é", "plain é"},
        {"a\"b\\c", "a\\\"b\\\\c", "a\"b\\c"},
        {"l1\nl2\r\t", "l1\\nl2\\r\\t", "l1\\nl2\\r\t"},
        {"\x1b[31m", "\\u{1b}[31m", "\\u{1b}[31m"},
        {std::string("\0\x7f", 2), "\\u{0}\\u{7f}", "\\u{0}\\u{7f}"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.in);
        // Starting from "<" shows that append_escaped keeps what out already holds.
        std::string out = "<";
        append_escaped(out, r.in);
        EXPECT_EQ(out, "<" + r.quoted);
        EXPECT_EQ(escape_controls(r.in), r.controls);
    }
}

}  // namespace
}  // namespace gf::base
