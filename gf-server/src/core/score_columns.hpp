#pragma once
// The score record of one image: the worker's reader, the pipeline, the
// score cache, the catalog rows, the labelling listing and the export all
// hold these types. It sits below both the worker and the catalog; the
// names keep the catalog's namespace, whose rows they describe.
#include <optional>
#include <string>

namespace gf::store {

// The numbers every reader shares. The worker reports single-precision
// numbers; they are widened once, where its line or a cached row is read, so
// each value is exactly a float's and a single-precision writer narrows it
// back without loss.
struct ScoreNumbers {
    std::optional<double> aesthetic;
    std::optional<double> vuzaviz_score;  // the blended score
    std::optional<double> clip;           // worker key "vuzaviz_clip"
    std::optional<double> probe;          // worker key "vuzaviz_probe"
    std::optional<double> heuristic;      // worker key "vuzaviz_heuristic"
    std::optional<double> region_score;
    std::optional<double> region_coverage;
    std::optional<std::string> domain;
    std::optional<double> domain_conf;
    std::optional<double> stone_material_conf;
    bool operator==(const ScoreNumbers&) const = default;
};

// The record as the catalog's scores table holds it: the numbers, and the
// worker's structured values as compact JSON text.
struct ScoreColumns : ScoreNumbers {
    std::optional<std::string> region_json;
    std::optional<std::string> components_json;
    std::optional<std::string> class_json;      // the worker's class record
    std::optional<std::string> materials_json;  // the materials list
    bool operator==(const ScoreColumns&) const = default;
};

}  // namespace gf::store
