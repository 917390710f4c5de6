/*
 * Turns exported items and the facts of their run into file names, caption text and JSON text,
 * without touching the disk or keeping state between calls. The name taken from the cached path is
 * also what the caption name is cut from, so image and caption pair up by stem. The split test
 * hashes the item's id alone, so it does not depend on the order or number of items. Record and
 * manifest are built as JSON objects and serialised with sorted keys, so the order of assignment
 * below has no effect on the output.
 */
#include "handlers/curator/export_files.hpp"

#include "core/json_text.hpp"
#include "gf/base/utf8.hpp"

#include <array>

namespace gf::handlers {

namespace json = boost::json;

// The name ends up inside JSON text, which must be UTF-8, so a name that is not is replaced whole.
// Several such items share "image.bin", and admission then lets only the first copied one in.
std::string export_image_name(const std::filesystem::path& local_path) {
    std::string name = local_path.filename().native();
    if (name.empty() || !base::is_valid_utf8(name)) return "image.bin";
    return name;
}

// "a.b.png" gives "a.b.txt", ".png" gives ".png.txt", "png" gives "png.txt" and an empty name
// gives "image.txt".
std::string caption_file_name(std::string_view image_name) {
    auto dot = image_name.rfind('.');
    std::string_view stem = (dot == std::string_view::npos || dot == 0) ? image_name : image_name.substr(0, dot);
    if (stem.empty()) stem = "image";
    return std::string(stem) + ".txt";
}

// Site names are dropped on an exact, case-sensitive match only: "pixiv" goes, "pixiv style"
// stays. The two prefixes drop whatever follows them.
bool is_caption_tag(std::string_view tag) {
    static constexpr std::array<std::string_view, 7> sites = {"patreon", "gumroad", "pixiv",  "deviantart",
                                                              "kemono",  "fanbox",  "fantia"};
    if (tag.starts_with("source:") || tag.starts_with("creator:")) return false;
    for (auto s : sites)
        if (tag == s) return false;
    return true;
}

// Trigger "sks" with the tags "pixiv", "cat" and "art" gives "sks, art, cat". Without a trigger
// and without a passing tag the text is empty.
std::string caption_text(std::string_view trigger, const std::set<std::string>& tags) {
    std::string out(trigger);
    // std::set iterates in byte order already.
    for (const auto& t : tags) {
        if (!is_caption_tag(t)) continue;
        // Tests the text so far, not the position in the set, so neither an empty trigger nor a
        // skipped first tag leaves a leading comma.
        if (!out.empty()) out += ", ";
        out += t;
    }
    return out;
}

std::uint64_t fnv1a64(std::string_view bytes) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    // The bytes must be unsigned: a sign-extended byte from 0x80 up would flip the high bits of
    // the hash and move items to the other side of the split. The product wraps modulo 2^64 by
    // design of the hash.
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

bool is_validation_item(std::string_view source_item_id, float val_frac) {
    // Written as a negation so that NaN also means no validation split.
    if (!(val_frac > 0.0f)) return false;
    // Steps of one thousandth, cut downwards: 0.1 gives 100, so a remainder of 99 is validation
    // and 100 is training. A fraction below 0.001 selects nothing, and 1.0 selects all.
    const auto threshold = static_cast<std::uint64_t>(val_frac * 1000.0f);
    return fnv1a64(source_item_id) % 1000 < threshold;
}

namespace {

json::value opt_number(const std::optional<float>& v) { return v ? core::json_f32_widened(*v) : json::value(nullptr); }

// A score as the metadata files have always held it: rounded to single
// precision and widened (0.7 is written 0.699999988079071). The record's
// numbers are floats already, so this keeps the files byte for byte; a
// value from elsewhere gets the same rounding.
json::value opt_score(const std::optional<double>& v) {
    return v ? core::json_f32_widened(static_cast<float>(*v)) : json::value(nullptr);
}

// The text is copied into the given storage, or onto the default heap when none is given.
json::value opt_text(const std::optional<std::string>& v, json::storage_ptr sp = {}) {
    return v ? json::value(json::string_view(*v), std::move(sp)) : json::value(nullptr);
}

json::value opt_bool(const std::optional<bool>& v) { return v ? json::value(*v) : json::value(nullptr); }

// Unset fields are written as null rather than left out, so each record carries the same keys.
json::object class_object(const worker::ClassResult& c, json::storage_ptr sp) {
    json::object o(sp);
    o.reserve(6);
    o["color_mode"] = opt_text(c.color_mode, sp);
    o["has_text"] = opt_bool(c.has_text);
    o["is_photo"] = opt_bool(c.is_photo);
    o["rating"] = opt_text(c.rating, sp);
    o["style"] = opt_text(c.style, sp);
    o["subjects"] = c.subjects ? json::value(static_cast<std::uint64_t>(*c.subjects)) : json::value(nullptr);
    return o;
}

json::object scores_object(const worker::Scores& s, json::storage_ptr sp) {
    json::object o(sp);
    o.reserve(19);
    o["aesthetic"] = opt_score(s.aesthetic);
    o["chroma_mean"] = opt_score(s.chroma_mean);
    // An absent map is null while a present but empty one is {}; the materials below keep the same
    // difference between null and [].
    if (s.components) {
        json::object c(sp);
        for (const auto& [name, v] : *s.components) c[name] = core::json_f32_widened(v);
        o["components"] = std::move(c);
    } else {
        o["components"] = nullptr;
    }
    o["domain"] = opt_text(s.domain, sp);
    o["domain_conf"] = opt_score(s.domain_conf);
    o["glcm_contrast"] = opt_score(s.glcm_contrast);
    o["glcm_homogeneity"] = opt_score(s.glcm_homogeneity);
    o["grey_frac"] = opt_score(s.grey_frac);
    if (s.materials) {
        json::array a(sp);
        for (const auto& m : *s.materials) {
            json::object e(sp);
            e["name"] = m.name;
            e["score"] = core::json_f32_widened(m.score);
            a.emplace_back(std::move(e));
        }
        o["materials"] = std::move(a);
    } else {
        o["materials"] = nullptr;
    }
    o["monochrome_conf"] = opt_score(s.monochrome_conf);
    o["region_coverage"] = opt_score(s.region_coverage);
    o["region_score"] = opt_score(s.region_score);
    o["regions"] = s.regions ? *s.regions : json::value(nullptr);
    o["stone_material_conf"] = opt_score(s.stone_material_conf);
    o["stone_tone_delta_e"] = opt_score(s.stone_tone_delta_e);
    // These keys differ from the field names behind them. Readers of the file know the keys, so
    // renaming a field must leave them alone.
    o["vuzaviz_clip"] = opt_score(s.clip);
    o["vuzaviz_heuristic"] = opt_score(s.heuristic);
    o["vuzaviz_probe"] = opt_score(s.probe);
    o["vuzaviz_score"] = opt_score(s.vuzaviz_score);
    return o;
}

}  // namespace

std::string export_record_json(const curator::JobItem& item, std::string_view file, std::string_view split,
                               std::string_view resolution) {
    // A record is built and dropped once per exported image: its values live
    // in one buffer released as a whole instead of a heap block each.
    unsigned char buffer[8192];
    // Declared before the objects that use it, so it is destroyed after them. Once the 8192 bytes
    // are used up it takes further blocks from the heap, so a large record still fits.
    json::monotonic_resource arena(buffer, sizeof buffer);
    json::storage_ptr sp(&arena);
    // Parts built on the same storage are moved in by handing over their memory; with a different
    // storage Boost.JSON would copy them.
    json::object r(sp);
    r.reserve(13);
    json::array tags(sp);
    tags.reserve(item.item.tags.size());
    // All tags go in, including the site and account names that captions leave out.
    for (const auto& t : item.item.tags) tags.emplace_back(json::string_view(t));
    r["category_tags"] = std::move(tags);
    r["class"] = class_object(item.class_result, sp);
    r["file"] = file;
    r["id"] = item.item.id;
    r["manual_override"] = item.manual;
    r["meta"] = item.item.meta;
    r["needs_review"] = item.needs_review;
    r["phash"] = opt_text(item.phash, sp);
    r["resolution"] = resolution;
    r["scores"] = scores_object(item.scores, sp);
    r["served_url"] = opt_text(item.served_url, sp);
    r["split"] = split;
    r["worker_error"] = opt_text(item.worker_error, sp);
    return core::to_sorted_json(r);
}

// The counters are taken as they stand, so this belongs after the last item has been copied and
// described.
std::string export_manifest_json(const ManifestFacts& m) {
    json::object o;
    o["captions"] = m.captions;
    o["copy_failures"] = m.counters.copy_failures;
    o["count"] = m.counters.count;
    o["dedup_bits"] = m.dedup_bits;
    o["deduped"] = m.counters.deduped;
    o["dork"] = m.dork;
    o["full_res_requested"] = m.full_res;
    o["full_res_upgraded"] = m.counters.full_res_upgraded;
    o["job_id"] = m.job_id;
    o["layout"] = m.layout;
    // Null tells a run without an override apart from an override of 0.
    o["min_score_override"] = opt_number(m.min_score);
    o["name"] = m.name;
    o["probe_weight"] = core::json_f32_widened(m.probe_weight);
    o["thumbnail_fallbacks"] = m.counters.thumbnail_fallbacks;
    o["trigger"] = m.trigger;
    o["val_count"] = m.counters.val_count;
    o["vuzaviz_threshold"] = core::json_f32_widened(m.vuzaviz_threshold);
    o["worker_provenance"] = m.worker_provenance ? *m.worker_provenance : json::value(nullptr);
    return core::to_sorted_json_pretty(o);
}

}  // namespace gf::handlers
