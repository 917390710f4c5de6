#include "train/summary_file.hpp"

#include <boost/json/parse.hpp>

#include <fstream>
#include <sstream>

namespace gf::train {

std::optional<boost::json::value> read_train_summary(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    boost::system::error_code ec;
    auto value = boost::json::parse(text.str(), ec);
    if (ec) return std::nullopt;
    return value;
}

}  // namespace gf::train
