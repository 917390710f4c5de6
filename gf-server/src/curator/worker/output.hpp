#pragma once
// What the worker says about one image, and the ready line's payload. The
// same records describe a scored image everywhere in the server.
#include "core/score_columns.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace gf::worker {

struct Material {
    std::string name;
    float score = 0;
    bool operator==(const Material&) const = default;
};

// The worker's scores: the shared numbers, the ones only the worker reports
// (widened the same way), and its structured values.
struct Scores : store::ScoreNumbers {
    std::optional<double> monochrome_conf;
    std::optional<double> chroma_mean;
    std::optional<double> grey_frac;
    std::optional<double> stone_tone_delta_e;
    std::optional<double> glcm_contrast;
    std::optional<double> glcm_homogeneity;
    std::optional<std::map<std::string, float>> components;  // ordered by name
    std::optional<boost::json::value> regions;
    std::optional<std::vector<Material>> materials;
    bool operator==(const Scores&) const = default;
};

struct ClassResult {
    std::optional<std::string> color_mode;
    std::optional<std::string> style;
    std::optional<std::uint32_t> subjects;  // a count
    std::optional<bool> is_photo;
    std::optional<bool> has_text;
    std::optional<std::string> rating;
    bool operator==(const ClassResult&) const = default;
};

struct WorkerOutput {
    std::string id;
    ClassResult class_result;  // key "class"
    Scores scores;
    std::optional<std::string> phash;
    std::optional<std::string> error;
    std::optional<boost::json::value> provenance;
    bool operator==(const WorkerOutput&) const = default;
};

inline constexpr std::string_view ready_id = "__ready__";

inline bool is_ready(const WorkerOutput& out) { return out.id == ready_id; }

}  // namespace gf::worker
