#pragma once
// The command-line arguments of each training step, read from the start form.
#include "handlers/curator/form.hpp"
#include "http/response.hpp"
#include "train/train_kind.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace gf::handlers::training {

struct TrainPaths {
    std::string labels;               // the label file, as text
    std::string cache_dir;            // the image cache folder, as text
    std::filesystem::path home;       // the scripts' working folder
};

// The arguments after the script, without "--json-out"; the first bad
// fraction, file name or option-like text is the refusal.
std::expected<std::vector<std::string>, http::Response> build_train_args(const FormMap& form, train::TrainKind kind,
                                                                         const TrainPaths& paths);

}  // namespace gf::handlers::training
