#pragma once
// Reader of the dotenv text users write into config.env and .env.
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

// Looks a name up in the process environment for "$NAME" substitution.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// The accepted entries in file order; a rejected line is skipped. A quote left
// open at the end of the text loses everything from its line on.
std::vector<DotenvEntry> parse_dotenv(std::string_view text, const EnvLookup& lookup);

}  // namespace gf::core
