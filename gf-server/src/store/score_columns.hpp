#pragma once
// The scores of one image as the catalog's scores table holds them. The
// worker reports single-precision numbers; they are widened once, on the way
// in, and every reader (score cache, catalog rows, labelling listing) shares
// this one record.
#include <optional>
#include <string>

namespace gf::store {

struct ScoreColumns {
    std::optional<double> vuzaviz_score;
    std::optional<double> probe;
    std::optional<double> clip;
    std::optional<double> heuristic;
    std::optional<double> region_score;
    std::optional<double> region_coverage;
    std::optional<std::string> region_json;
    std::optional<std::string> domain;
    std::optional<double> domain_conf;
    std::optional<std::string> components_json;
    std::optional<double> aesthetic;
    std::optional<double> stone_material_conf;
    std::optional<std::string> class_json;      // the worker's class record, compact JSON
    std::optional<std::string> materials_json;  // the materials list, compact JSON
    bool operator==(const ScoreColumns&) const = default;
};

}  // namespace gf::store
