#pragma once
// One image of a labelling listing: what the export's metadata line says
// about it, and its current label.
#include "core/score_columns.hpp"

#include <boost/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace gf::handlers {

struct ScoredItem {
    std::string file;
    std::optional<std::string> id;
    std::optional<std::string> title;
    std::optional<std::string> referer;
    store::ScoreColumns scores;  // the line's numbers under the catalog's names
    std::optional<std::string> color_mode;
    std::optional<std::string> label;
};

// One line of metadata.jsonl; nothing when it is not a JSON object with a
// non-empty text `file`. Members of the wrong type are simply left empty.
std::optional<ScoredItem> parse_metadata_line(std::string_view line);

// The page tells a missing key from a null one: `color_mode`, `file`,
// `label` and `score` are always written, the rest only when set. Written
// straight as text, keys in ascending order: a listing has tens of
// thousands of rows.
void append_scored_item_json(std::string& out, const ScoredItem& item);

}  // namespace gf::handlers
