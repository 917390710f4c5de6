#pragma once
#include "gf/dork/error.hpp"
#include "gf/dork/expr.hpp"

#include <expected>
#include <string_view>

namespace gf::dork {

// The single entry: tokenizes, parses and checks the limits; every input,
// arbitrary bytes included, ends in a tree or a DorkError.
std::expected<DorkExpr, DorkError> parse_dork(std::string_view query);

}  // namespace gf::dork
