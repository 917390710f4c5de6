#pragma once
// The detection-model files the user may choose from, and the summary of one.
// Blocking: run on the blocking pool.
#include <boost/json/object.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace gf::handlers {

// JSON files directly in the app folder, then directly in its "models"
// folder (each in listing order), then the configured probe file (relative
// to the app folder) wherever it lies; a file named twice, as the file
// system resolves it, keeps its first place. Unreadable folders and entries
// contribute nothing.
std::vector<std::filesystem::path> list_model_files(const std::filesystem::path& home,
                                                    const std::string& probe_setting);
// With the app folder and VUZAVIZ_PROBE.
std::vector<std::filesystem::path> list_model_files();

// Links resolved as the file system reports them; the path itself when that fails.
std::filesystem::path canonical_or_self(const std::filesystem::path& p);

// The file's top-level object when it is UTF-8 JSON holding "coef".
struct ProbeFile {
    boost::json::object top;
    std::size_t bytes = 0;
};
std::optional<ProbeFile> read_probe_file(const std::filesystem::path& p);

// {blend, bytes, clip_id, cv_auc, dim, modified, n_neg, n_pos, name, path};
// none when the file is not a probe file.
std::optional<boost::json::object> model_summary(const std::filesystem::path& p);

// The summaries of the candidates that are probe files, in listing order.
std::vector<boost::json::object> collect_models();

// By `modified` (a non-negative integer, else 0), newest first; equal times
// keep their order, so app-folder files come before those in "models".
void sort_newest_first(std::vector<boost::json::object>& models);

}  // namespace gf::handlers
