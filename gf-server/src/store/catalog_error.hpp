#pragma once
// The error value of every catalog operation: SQLite's message and its
// extended result code. Callers show `message` after their own prefix.
#include <expected>
#include <string>

namespace gf::store {

struct CatalogError {
    int code = 0;  // extended result code
    std::string message;
};

template <typename T>
using CatalogResult = std::expected<T, CatalogError>;

}  // namespace gf::store
