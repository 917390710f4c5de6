/*
 * Moves values between C++ and SQLite while checking the storage class, so that a wrong column
 * type raises an error instead of being converted silently. An empty optional is bound as NULL,
 * and the opt_ readers turn NULL back into an empty optional. The readers share mismatch() for
 * refusals, and to_error() turns the resulting exception into a CatalogError.
 */
#include "store/sql_values.hpp"

#include <sqlite3.h>

#include <chrono>

namespace gf::store::sql {
namespace {

const char* storage_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}

[[noreturn]] void mismatch(SQLite::Statement& st, int col, int type) {
    // Text in column 3 named ts gives "Invalid column type Text at index: 3, name: ts".
    std::string msg = std::string("Invalid column type ") + storage_name(type) + " at index: " + std::to_string(col) +
                      ", name: " + st.getColumnName(col);
    throw SQLite::Exception(msg, SQLITE_MISMATCH);
}

}  // namespace

void bind(SQLite::Statement& st, int index, const std::optional<std::string>& v) {
    // Binding with an index alone sets NULL, which also replaces a value left from an earlier use
    // of the statement.
    if (v) st.bind(index, *v);
    else st.bind(index);
}
void bind(SQLite::Statement& st, int index, const std::optional<double>& v) {
    if (v) st.bind(index, *v);
    else st.bind(index);
}
void bind(SQLite::Statement& st, int index, const std::optional<std::int64_t>& v) {
    if (v) st.bind(index, *v);
    else st.bind(index);
}

std::int64_t integer(SQLite::Statement& st, int col) {
    auto c = st.getColumn(col);
    int type = c.getType();
    // NULL is refused too; a nullable column needs opt_integer.
    if (type != SQLITE_INTEGER) mismatch(st, col, type);
    return c.getInt64();
}

std::string text(SQLite::Statement& st, int col) {
    auto c = st.getColumn(col);
    int type = c.getType();
    if (type != SQLITE_TEXT) mismatch(st, col, type);
    // The explicit length keeps text with embedded zero bytes whole.
    return std::string(static_cast<const char*>(c.getBlob()), static_cast<std::size_t>(c.getBytes()));
}

std::optional<std::string> opt_text(SQLite::Statement& st, int col) {
    auto c = st.getColumn(col);
    int type = c.getType();
    if (type == SQLITE_NULL) return std::nullopt;
    if (type != SQLITE_TEXT) mismatch(st, col, type);
    return std::string(static_cast<const char*>(c.getBlob()), static_cast<std::size_t>(c.getBytes()));
}

std::optional<double> opt_real(SQLite::Statement& st, int col) {
    auto c = st.getColumn(col);
    int type = c.getType();
    if (type == SQLITE_NULL) return std::nullopt;
    // Integers are accepted as numbers, so a stored 1 reads as 1.0.
    if (type == SQLITE_INTEGER) return static_cast<double>(c.getInt64());
    if (type != SQLITE_FLOAT) mismatch(st, col, type);
    return c.getDouble();
}

std::optional<std::int64_t> opt_integer(SQLite::Statement& st, int col) {
    auto c = st.getColumn(col);
    int type = c.getType();
    if (type == SQLITE_NULL) return std::nullopt;
    if (type != SQLITE_INTEGER) mismatch(st, col, type);
    return c.getInt64();
}

std::optional<bool> opt_flag(SQLite::Statement& st, int col) {
    auto v = opt_integer(st, col);
    if (!v) return std::nullopt;
    // Any nonzero value is true, so 2 reads as true, while NULL stays an empty optional.
    return *v != 0;
}

CatalogError to_error(const SQLite::Exception& e) {
    int code = e.getExtendedErrorCode();
    // An exception built from a message and a code, as in mismatch(), has the extended code -1;
    // the plain code is used then.
    return CatalogError{code == -1 ? e.getErrorCode() : code, e.what()};
}

std::int64_t unix_now() {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

}  // namespace gf::store::sql
