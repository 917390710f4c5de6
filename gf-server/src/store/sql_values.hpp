#pragma once
// Binding optional values and reading columns with the storage classes each
// field accepts. A column of another class throws SQLite::Exception with
// SQLITE_MISMATCH, which the operation turns into its CatalogError like any
// other statement failure.
#include "store/catalog_error.hpp"

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <optional>
#include <string>

namespace gf::store::sql {

void bind(SQLite::Statement& st, int index, const std::optional<std::string>& v);
void bind(SQLite::Statement& st, int index, const std::optional<double>& v);
void bind(SQLite::Statement& st, int index, const std::optional<std::int64_t>& v);
inline void bind_flag(SQLite::Statement& st, int index, bool v) { st.bind(index, static_cast<std::int64_t>(v ? 1 : 0)); }

std::int64_t integer(SQLite::Statement& st, int col);
std::string text(SQLite::Statement& st, int col);
std::optional<std::string> opt_text(SQLite::Statement& st, int col);
std::optional<double> opt_real(SQLite::Statement& st, int col);
std::optional<std::int64_t> opt_integer(SQLite::Statement& st, int col);
std::optional<bool> opt_flag(SQLite::Statement& st, int col);

CatalogError to_error(const SQLite::Exception& e);

// Unix seconds from the wall clock; 0 before 1970.
std::int64_t unix_now();

}  // namespace gf::store::sql
