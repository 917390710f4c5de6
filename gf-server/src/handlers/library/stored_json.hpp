#pragma once
// JSON text kept in the catalog (item meta, preset settings), read back as
// one value. Anything but white space after the value makes it unreadable.
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string_view>

namespace gf::handlers {

std::optional<boost::json::value> parse_stored_json(std::string_view text, boost::json::storage_ptr storage = {});

}  // namespace gf::handlers
