#pragma once
// The result file of a training step.
#include <boost/json/value.hpp>

#include <filesystem>
#include <optional>

namespace gf::train {

// Blocking. Any JSON value; none when the file is missing, unreadable or
// does not parse (a byte-order mark counts as not parsing).
std::optional<boost::json::value> read_train_summary(const std::filesystem::path& path);

}  // namespace gf::train
