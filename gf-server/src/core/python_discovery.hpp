#pragma once
// Which Python interpreter runs the scoring worker and the training scripts.
#include <filesystem>
#include <optional>
#include <string>

namespace gf::core {

struct PythonChoice {
    std::string python;       // a path or a bare command name
    std::string python_from;  // "PY_WORKER setting", "bundled .venv", "embedded python/", "system PATH"
};

// py_worker: the PY_WORKER value as stored, nullopt when absent or not text.
// A blank value counts as unset. Nothing checks that the interpreter exists.
PythonChoice discover_python(const std::optional<std::string>& py_worker, const std::filesystem::path& home);

}  // namespace gf::core
