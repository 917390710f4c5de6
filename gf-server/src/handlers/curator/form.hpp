#pragma once
// URL-encoded bodies and raw query strings, read field by field. Nothing here
// fails: bad input gives an empty map, no value or the caller's default, and
// each handler decides what a missing field means.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace gf::handlers {

using FormMap = std::map<std::string, std::string>;

// A later duplicate key replaces the earlier one; text that is not valid
// UTF-8 as a whole gives an empty map.
FormMap parse_form(std::string_view raw);

// "+" is a blank, then "%XX" escapes; invalid UTF-8 replaced by U+FFFD.
std::string form_decode(std::string_view component);

// The first pair whose key, as written (undecoded), equals `key`.
std::optional<std::string> query_value(std::string_view raw_query, std::string_view key);
std::optional<std::string> query_value(const std::optional<std::string>& raw_query, std::string_view key);

const std::string* form_text(const FormMap& form, std::string_view key);

// Trimmed, optional "+", decimal digits only, within 64 bits.
std::uint64_t form_usize(const FormMap& form, std::string_view key, std::uint64_t fallback);
// Trimmed decimal number; non-finite results give the fallback.
float form_f32(const FormMap& form, std::string_view key, float fallback);
// Exactly "1", "on" or "true".
bool form_bool(const FormMap& form, std::string_view key);

}  // namespace gf::handlers
