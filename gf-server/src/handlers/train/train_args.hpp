#pragma once
// The command-line arguments of each training step, read from the start form.
#include "handlers/curator/form.hpp"
#include "http/response.hpp"
#include "train/train_kind.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace gf::handlers::training {

struct TrainPaths {
    std::string labels;               // the label file, as text
    std::string cache_dir;            // the image cache folder, as text
    std::filesystem::path home;       // the scripts' working folder
    // Files of the app no step may write: labels, catalog, settings.
    std::vector<std::filesystem::path> own_files;
};

// The arguments after the script, without "--json-out"; the first bad
// fraction, file name or option-like text is the refusal.
std::expected<std::vector<std::string>, http::Response> build_train_args(const FormMap& form, train::TrainKind kind,
                                                                         const TrainPaths& paths);

// The file the step writes its result to, as its script will open it
// (relative to `home`): the form's `out` or the script's default; none for
// the steps that only read.
std::optional<std::string> step_output(const FormMap& form, train::TrainKind kind);

// Looks at the disk: the output must not be a symbolic link (the script
// would write through it), a special file, or one of `own_files` under
// another name (a hard link, or a folder link leading there). Blocking.
std::expected<void, http::Response> check_step_output(const std::string& name, const TrainPaths& paths);

}  // namespace gf::handlers::training
