#include "handlers/library/stored_json.hpp"

#include <boost/json/parse.hpp>

namespace gf::handlers {

std::optional<boost::json::value> parse_stored_json(std::string_view text, boost::json::storage_ptr storage) {
    boost::json::parse_options opts;
    // Saved settings and site metadata nest more than the parser's default
    // of 32 allows; the bound still keeps the writers' recursion shallow.
    opts.max_depth = 256;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(text, ec, std::move(storage), opts);
    if (ec) return std::nullopt;
    return v;
}

}  // namespace gf::handlers
