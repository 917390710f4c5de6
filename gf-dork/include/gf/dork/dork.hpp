#pragma once
// The tag query language: parse_dork, then expand, match or collect.
#include "gf/dork/branch_count.hpp"
#include "gf/dork/collect.hpp"
#include "gf/dork/error.hpp"
#include "gf/dork/expand.hpp"
#include "gf/dork/expr.hpp"
#include "gf/dork/lexer.hpp"
#include "gf/dork/limits.hpp"
#include "gf/dork/match.hpp"
#include "gf/dork/normalize.hpp"
#include "gf/dork/parse.hpp"
#include "gf/dork/qualifier.hpp"
#include "gf/dork/token.hpp"
