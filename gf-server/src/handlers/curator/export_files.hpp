#pragma once
// What an exported dataset folder holds: image and caption names, caption
// text, the metadata.jsonl records and manifest.json. The labelling pages
// read these files, so their form is fixed; everything here is formatting.
#include "curator/pipeline/job.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace gf::handlers {

// The last component of the cached file's path, else "image.bin".
std::string export_image_name(const std::filesystem::path& local_path);
// The name up to its last dot (a leading dot does not count) plus ".txt".
std::string caption_file_name(std::string_view image_name);

// Site and account names carry no meaning for a trainer.
bool is_caption_tag(std::string_view tag);
// The trigger (when not empty), then the passing tags in byte order, joined by ", ".
std::string caption_text(std::string_view trigger, const std::set<std::string>& tags);

// 64-bit FNV-1a of the bytes.
std::uint64_t fnv1a64(std::string_view bytes);
// The same id lands on the same side in every export with the same fraction.
bool is_validation_item(std::string_view source_item_id, float val_frac);

// One compact line of metadata.jsonl, without its line feed.
std::string export_record_json(const curator::JobItem& item, std::string_view file, std::string_view split,
                               std::string_view resolution);

struct ExportCounters {
    std::uint64_t count = 0;
    std::uint64_t val_count = 0;
    std::uint64_t deduped = 0;
    std::uint64_t full_res_upgraded = 0;
    std::uint64_t thumbnail_fallbacks = 0;
    std::uint64_t copy_failures = 0;
};

struct ManifestFacts {
    std::string name;
    std::string job_id;
    std::string dork;
    ExportCounters counters;
    std::uint32_t dedup_bits = 0;
    std::string layout;
    std::string captions;
    std::string trigger;
    bool full_res = true;
    std::optional<float> min_score;
    float vuzaviz_threshold = 0;
    float probe_weight = 0;
    std::optional<boost::json::value> worker_provenance;
};

// manifest.json: indented, keys sorted, no final line end.
std::string export_manifest_json(const ManifestFacts& m);

}  // namespace gf::handlers
