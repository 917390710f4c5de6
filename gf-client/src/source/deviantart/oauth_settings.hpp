#pragma once
// Site origins of the OAuth sources, validated like API_BASE_URL.
#include "gf/client/errors.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace gf::client::oauth {

// "scheme://host[:port]" of the trimmed setting, or of `fallback` when unset.
std::expected<std::string, ConfigError> origin_setting(std::string_view name, std::string_view fallback);

// The variable's value exactly as stored, when it is set, valid UTF-8 and not blank.
std::optional<std::string> untrimmed_setting(std::string_view name);

}  // namespace gf::client::oauth
