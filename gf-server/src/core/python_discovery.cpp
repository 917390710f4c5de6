/*
 * Tries four sources in a fixed order and returns the first that applies, together with a label
 * naming it.
 */
#include "core/python_discovery.hpp"

#include "core/paths.hpp"
#include "core/platform.hpp"
#include "gf/base/white_space.hpp"

namespace gf::core {
namespace {

bool is_file(const std::filesystem::path& p) {
    std::error_code ec;
    // Follows links, so a venv whose interpreter is a link passes; a missing target or a failed
    // look-up gives false, and the search moves on.
    auto st = std::filesystem::status(p, ec);
    return !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st);
}

}  // namespace

PythonChoice discover_python(const std::optional<std::string>& py_worker, const std::filesystem::path& home) {
    if (py_worker && !base::is_blank(*py_worker)) return {resolve_python(*py_worker, home).string(), "PY_WORKER setting"};
    if (auto venv = platform::venv_python(home); is_file(venv)) return {venv.string(), "bundled .venv"};
    if (auto embedded = platform::embedded_python(home); is_file(embedded))
        return {embedded.string(), "embedded python/"};
    return {platform::system_python_command(), "system PATH"};
}

}  // namespace gf::core
