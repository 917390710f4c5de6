#pragma once
// The statements an item's registration and recording run, named once so
// that the benchmark's run of them through the raw C API is the very same.

namespace gf::store::statements {

inline constexpr const char* item_upsert =
    "INSERT INTO items (source, source_item_id, image_url, ext, meta_json, first_seen, last_seen,\n"
    "sha256, local_path, served_url, is_thumbnail, width, height)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?7, ?8, ?9, ?10, ?11, ?12)\n"
    "ON CONFLICT(source_item_id) DO UPDATE SET\n"
    "last_seen = ?6,\n"
    "image_url = COALESCE(excluded.image_url, items.image_url),\n"
    "meta_json = COALESCE(excluded.meta_json, items.meta_json)";

// The row's id and whether its file fields already match ?2-?7.
inline constexpr const char* item_file_fields_match =
    "SELECT item_id, sha256 IS ?2 AND local_path IS ?3 AND served_url IS ?4 AND is_thumbnail IS ?5\n"
    "AND (?6 IS NULL OR width IS ?6) AND (?7 IS NULL OR height IS ?7)\n"
    "FROM items WHERE source_item_id = ?1";

inline constexpr const char* item_by_source_id =
    "SELECT item_id, source_item_id, sha256, local_path, phash, is_thumbnail, width, height, meta_json\n"
    "             FROM items WHERE source_item_id = ?1";

// "+kind": the kind index would serve this by scanning a whole kind where
// the catalog has no statistics yet; the item's own key range is always the
// one to use.
inline constexpr const char* item_tags_of_kind = "SELECT tag, score FROM tags WHERE item_id=?1 AND +kind=?2";
inline constexpr const char* tag_insert = "INSERT INTO tags (item_id, tag, kind, score) VALUES (?1,?2,?3,?4)";

inline constexpr const char* scores_upsert =
    "INSERT INTO scores (item_id, model_version, updated, vuzaviz_score, probe, clip, heuristic,\n"
    "region_score, region_coverage, region_json, domain, domain_conf,\n"
    "components_json, aesthetic, stone_material_conf, class_json, materials_json)\n"
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17)\n"
    "ON CONFLICT(item_id) DO UPDATE SET\n"
    "model_version=excluded.model_version, vuzaviz_score=excluded.vuzaviz_score,\n"
    "probe=excluded.probe, clip=excluded.clip, heuristic=excluded.heuristic,\n"
    "region_score=excluded.region_score, region_coverage=excluded.region_coverage,\n"
    "region_json=excluded.region_json, domain=excluded.domain,\n"
    "domain_conf=excluded.domain_conf, components_json=excluded.components_json,\n"
    "updated=excluded.updated, aesthetic=excluded.aesthetic,\n"
    "stone_material_conf=excluded.stone_material_conf, class_json=excluded.class_json,\n"
    "materials_json=excluded.materials_json";

inline constexpr const char* phash_update = "UPDATE items SET phash=?2 WHERE item_id=?1";

// The user's decision in a run outlasts the rule's for the same run, however
// the two writes are ordered: a manual decision saved while the item was
// still being recorded is not overwritten by its record step.
inline constexpr const char* decision_upsert =
    "INSERT INTO decisions (item_id, keep, manual, reasons, run_id, ts)\n"
    "VALUES (?1,?2,?3,?4,?5,?6)\n"
    "ON CONFLICT(item_id) DO UPDATE SET\n"
    "keep=excluded.keep, manual=excluded.manual, reasons=excluded.reasons,\n"
    "run_id=excluded.run_id, ts=excluded.ts\n"
    "WHERE excluded.manual = 1 OR decisions.manual = 0 OR decisions.run_id IS NOT excluded.run_id";

}  // namespace gf::store::statements
