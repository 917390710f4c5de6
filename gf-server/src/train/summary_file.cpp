#include "train/summary_file.hpp"

#include <boost/json/parse.hpp>

#include "core/regular_file.hpp"

namespace gf::train {

std::optional<boost::json::value> read_train_summary(const std::filesystem::path& path) {
    // The step writes it; whatever it left under the name is read without
    // blocking and within a bound.
    auto text = core::read_regular_file(path, std::uint64_t{64} << 20, core::Links::follow);
    if (!text) return std::nullopt;
    boost::system::error_code ec;
    auto value = boost::json::parse(*text, ec);
    if (ec) return std::nullopt;
    return value;
}

}  // namespace gf::train
