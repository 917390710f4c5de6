#pragma once
// Reader of the dotenv text users write into config.env and .env.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gf::core {

struct DotenvEntry {
    std::string key;
    std::string value;
    friend bool operator==(const DotenvEntry&, const DotenvEntry&) = default;
};

// A line the reader does not take, and why (the text after "line {n}: ").
struct DotenvRejection {
    std::size_t line = 0;  // counted from 1, blank and comment lines included
    std::string reason;
    friend bool operator==(const DotenvRejection&, const DotenvRejection&) = default;
};

struct DotenvReading {
    std::vector<DotenvEntry> entries;        // in file order
    std::vector<DotenvRejection> rejected;   // in file order
};

// Looks a name up in the process environment for "$NAME" substitution.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// Every line of the text, taken or rejected. A quote left open at the end of
// the text loses everything from its line on: that is one rejection.
DotenvReading read_dotenv(std::string_view text, const EnvLookup& lookup);

// The accepted entries in file order; a rejected line is skipped.
std::vector<DotenvEntry> parse_dotenv(std::string_view text, const EnvLookup& lookup);

// The first line that the start-up reader would not take from this text,
// read without the environment (which can only make a value too long).
std::optional<DotenvRejection> first_dotenv_rejection(std::string_view text);

}  // namespace gf::core
