#pragma once
// The rows of a dataset's metadata.jsonl, parsed, sorted and written out
// once, and kept while the file stays the same (size, times and identity):
// a listing then only joins them with the current labels.
#include "handlers/label/text_file.hpp"
#include "http/response.hpp"
#include "labels/label_index.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace gf::handlers {

struct RenderedRows {
    // Each row's JSON object as text, with the label left out: the row is
    // text[begin, label_at) + the label member + text[label_at, end).
    struct Row {
        std::size_t begin, label_at, end;
        std::string file;
    };
    std::string text;
    std::vector<Row> rows;  // in listing order: best score first
    std::uint64_t malformed = 0;
    std::string score_stats;  // the summary's JSON text
};

// The dataset's rows, from the kept copy when the file is unchanged.
// Blocking.
std::expected<std::shared_ptr<const RenderedRows>, FileReadError> metadata_rows(const std::filesystem::path& metadata);

// 200 with the rows joined with `labels`, written into a reply file on the
// disk that holds `folder`; or why it could not be written.
std::expected<http::Response, std::string> rendered_scored_reply(const std::filesystem::path& folder,
                                                                 const std::string& dataset, const RenderedRows& rows,
                                                                 const labels::LabelMap& labels);

}  // namespace gf::handlers
