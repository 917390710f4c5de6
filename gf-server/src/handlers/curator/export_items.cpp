#include "handlers/curator/export_items.hpp"

#include "core/text.hpp"
#include "curator/pipeline/keep_reject.hpp"
#include "gf/log/log.hpp"

#include <bit>

namespace gf::handlers {

namespace {

constexpr std::string_view log_target = "Gleanfold::handlers::curator";

}  // namespace

// Every admitted item is tested against every hash before it, so this loop
// is the export's only cost that grows faster than its item count: without
// the bit-count instruction in the baseline target, pick it at run time.
#if defined(__x86_64__) && !defined(__POPCNT__) && defined(__GNUC__)
__attribute__((target_clones("popcnt", "default")))
#endif
bool near_any(std::uint64_t h, std::span<const std::uint64_t> accepted, std::uint32_t bits) {
    for (std::uint64_t a : accepted)
        if (static_cast<std::uint32_t>(std::popcount(h ^ a)) <= bits) return true;
    return false;
}

std::expected<void, std::string> ItemExporter::open_folders() {
    auto train = DatasetFolder::make(train_dir_);
    if (!train) return std::unexpected(train.error());
    train_ = std::move(*train);
    if (req_.val_frac > 0.0f) {
        auto val = DatasetFolder::make(val_dir_);
        if (!val) return std::unexpected(val.error());
        val_ = std::move(*val);
    }
    return {};
}

std::optional<ItemPlace> ItemExporter::admit(const curator::JobItem& item) {
    ItemPlace place;
    place.hash = item.phash ? curator::parse_phash(*item.phash) : std::nullopt;
    if (place.hash && near_any(*place.hash, accepted_hashes_, req_.dedup_bits)) {
        ++counters_.deduped;
        return std::nullopt;
    }
    place.file = export_image_name(item.local_path);
    if (used_names_.contains(place.file)) {
        ++counters_.deduped;
        return std::nullopt;
    }
    place.val = is_validation_item(item.item.id, req_.val_frac);
    return place;
}

void ItemExporter::write(const curator::JobItem& item, const ItemPlace& place,
                         const std::optional<std::string>& full_bytes) {
    const DatasetFolder& folder = place.val ? *val_ : *train_;
    const bool upgraded = full_bytes && folder.write_in(place.file, *full_bytes).has_value();
    if (!upgraded) {
        auto copied = folder.copy_in(item.local_path, place.file);
        if (!copied) {
            log::warn(log_target, "export copy failed - item skipped",
                      {log::display("error", copied.error()),
                       log::display("src", core::lossy_utf8(item.local_path.native()))});
            ++counters_.copy_failures;
            return;
        }
    }
    // A caption that cannot be written leaves the image without one.
    if (req_.write_captions())
        (void)folder.write_in(caption_file_name(place.file), caption_text(req_.trigger, item.item.tags));

    // Taken only now: a failed copy must not shut out its near-duplicate or
    // another image of the same name.
    if (place.hash) accepted_hashes_.push_back(*place.hash);
    used_names_.insert(place.file);
    const bool full = upgraded || !item.is_thumbnail;
    if (upgraded) ++counters_.full_res_upgraded;
    if (!full) ++counters_.thumbnail_fallbacks;
    metadata_ += export_record_json(item, place.file, place.val ? "val" : "train", full ? "full" : "thumbnail");
    metadata_ += '\n';
    ++counters_.count;
    if (place.val) ++counters_.val_count;
}

void ItemExporter::export_all(std::span<const curator::JobItem> items) {
    for (const curator::JobItem& item : items)
        if (auto place = admit(item)) write(item, *place, std::nullopt);
}

}  // namespace gf::handlers
