#pragma once
// What the catalog holds, counted under one lock so the figures agree.
#include "store/catalog_error.hpp"

#include <boost/json/object.hpp>

#include <cstdint>

namespace gf::store {

class Catalog;

struct CatalogStats {
    std::int64_t items = 0;
    std::int64_t scored = 0;
    std::int64_t decided = 0;
    std::int64_t kept = 0;
    std::int64_t tags = 0;  // tag rows, not distinct words
    std::int64_t embeddings = 0;
};

CatalogResult<CatalogStats> catalog_stats(Catalog& catalog);

// Members in key order: decided, embeddings, items, kept, scored, tags.
boost::json::object serialize_catalog_stats(const CatalogStats& stats);

}  // namespace gf::store
