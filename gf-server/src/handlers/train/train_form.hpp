#pragma once
// The form readers of the training start: trimmed texts, one-per-line lists
// and fractions passed on exactly as typed.
#include "handlers/curator/form.hpp"
#include "http/response.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gf::handlers::training {

// Trimmed of white space; none when missing or empty after trimming.
std::optional<std::string> form_text(const FormMap& form, std::string_view key);

// Split at line feeds, each line trimmed, empty lines dropped, order kept.
std::vector<std::string> form_list(const FormMap& form, std::string_view key);

// The trimmed text of a number from 0 to 1 (0.90 stays 0.90); none when
// missing or blank; BAD_PARAM for anything else.
std::expected<std::optional<std::string>, http::Response> form_fraction(const FormMap& form, std::string_view key);

// The 400 ApiError reply of the training start.
http::Response train_error(std::string message, std::string code);

}  // namespace gf::handlers::training
