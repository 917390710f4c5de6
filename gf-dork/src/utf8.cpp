/*
 * Wraps the base decoder, replacing the code of an ill-formed sequence with invalid_code_point.
 */
#include "utf8.hpp"

#include "gf/base/utf8.hpp"

namespace gf::dork::detail {

Decoded decode_at(std::string_view text, std::size_t pos) {
    const auto d = base::decode_utf8(text, pos);
    return {d.valid ? d.code : invalid_code_point, d.length};
}

}  // namespace gf::dork::detail
