#include "train/child_env.hpp"

#include <string_view>

namespace gf::train {

namespace {

// Account secrets of the image sites: a training script never needs them,
// wherever they were set.
constexpr std::string_view secret_keys[] = {"PIXIV_REFRESH_TOKEN", "PIXIV_CLIENT_ID",  "PIXIV_CLIENT_SECRET",
                                            "DA_CLIENT_ID",        "DA_CLIENT_SECRET", "DA_REFRESH_TOKEN"};

}  // namespace

core::Environment training_environment(const std::vector<std::string>& hidden) {
    core::Environment env = core::current_environment();
    for (const auto& key : hidden) env.erase(key);
    for (auto key : secret_keys) env.erase(std::string(key));
    env["PYTHONUNBUFFERED"] = "1";
    env["PYTHONIOENCODING"] = "utf-8";
    return env;
}

}  // namespace gf::train
