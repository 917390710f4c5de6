#pragma once
// The one report of a catalog write that its caller cannot be told about.
#include "gf/log/log.hpp"

#include <string>
#include <string_view>

namespace gf::store {

inline void warn_dropped(std::string_view step, std::string_view source_item_id, const std::string& error) {
    log::warn("Gleanfold::store", "catalog write failed",
              {{"step", step}, {"source_item_id", source_item_id}, {"error", error}});
}

}  // namespace gf::store
