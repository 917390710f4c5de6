#pragma once
// The factory texts of config.env and .env, written on a first run and served
// by the settings page's "Restore defaults".
#include <string_view>

namespace gf::core {

std::string_view factory_config_env();
std::string_view factory_dotenv();

// The Kemono-family API endpoint that the factory config.env names.
std::string_view default_api_base_url();

}  // namespace gf::core
