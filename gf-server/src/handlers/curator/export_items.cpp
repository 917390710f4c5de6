/*
 * Decides which images enter the dataset, writes them and their captions, and gathers the metadata
 * lines in memory. open_folders must succeed first, because the later steps use the open folders
 * unchecked. An item then passes through admit and copy before the next one is admitted, since
 * copy records the hash and name that the next admission tests. Copied items go on to describe,
 * which keeps its own counts and failure text apart from those of the images stage; counters joins
 * the two.
 */
#include "handlers/curator/export_items.hpp"

#include "curator/pipeline/keep_reject.hpp"
#include "gf/base/utf8.hpp"
#include "gf/log/log.hpp"

#include <bit>

namespace gf::handlers {

namespace {

constexpr std::string_view log_target = "Gleanfold::handlers::curator";

}  // namespace

namespace {

// Blocks without an early exit inside, so the compiler can test a whole
// vector register of hashes per step.
template <std::size_t Block>
inline bool near_any_blocks(std::uint64_t h, std::span<const std::uint64_t> accepted, std::uint32_t bits) {
    // The distance is the number of set bits in the XOR: 0b1011 against 0b1000 leaves 0b0011, so
    // the two are near with bits at 2 but not at 1. With bits at 0 only equal hashes match.
    const std::uint64_t* p = accepted.data();
    const std::size_t n = accepted.size();
    std::size_t i = 0;
    for (; i + Block <= n; i += Block) {
        // Collects the result of a whole block before it is tested, so a match ends the search at
        // the end of its block.
        std::uint64_t hit = 0;
        for (std::size_t k = 0; k < Block; ++k)
            hit |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(std::popcount(h ^ p[i + k])) <= bits);
        if (hit) return true;
    }
    // The rest that fills no block: of 130 hashes in blocks of 64, the last two are tested here.
    for (; i < n; ++i)
        if (static_cast<std::uint32_t>(std::popcount(h ^ p[i])) <= bits) return true;
    return false;
}

#if defined(__x86_64__) && defined(__GNUC__)
// The baseline target has no bit-count instruction; the processor usually
// has one, often on whole vectors.
__attribute__((target("avx512f,avx512vpopcntdq"))) bool near_any_vpopcnt(std::uint64_t h,
                                                                         std::span<const std::uint64_t> accepted,
                                                                         std::uint32_t bits) {
    return near_any_blocks<64>(h, accepted, bits);
}
__attribute__((target("popcnt"))) bool near_any_popcnt(std::uint64_t h, std::span<const std::uint64_t> accepted,
                                                       std::uint32_t bits) {
    // Takes one hash at a time and can stop at the first near one.
    for (std::uint64_t a : accepted)
        if (static_cast<std::uint32_t>(std::popcount(h ^ a)) <= bits) return true;
    return false;
}
using NearAny = bool (*)(std::uint64_t, std::span<const std::uint64_t>, std::uint32_t);
// Tries the widest instruction set first. The two targeted versions may run only after their
// check, since a processor without the instruction would stop the program with an illegal
// instruction; the last choice needs neither.
NearAny pick_near_any() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512vpopcntdq")) return near_any_vpopcnt;
    if (__builtin_cpu_supports("popcnt")) return near_any_popcnt;
    return near_any_blocks<1>;
}
#endif

}  // namespace

// Every admitted item is tested against every hash accepted before it: the
// one cost of an export that grows faster than its item count.
bool near_any(std::uint64_t h, std::span<const std::uint64_t> accepted, std::uint32_t bits) {
#if defined(__x86_64__) && defined(__GNUC__)
    // Picked at the first call and kept; initialisation of a local static is thread-safe.
    static const NearAny chosen = pick_near_any();
    return chosen(h, accepted, bits);
#else
    return near_any_blocks<1>(h, accepted, bits);
#endif
}

std::expected<void, std::string> ItemExporter::open_folders() {
    auto train = DatasetFolder::make(train_dir_);
    if (!train) return std::unexpected(train.error());
    train_ = std::move(*train);
    // The same condition under which is_validation_item can return true, so folder_of never
    // reaches for a validation folder that was not opened. Change both together.
    if (req_.val_frac > 0.0f) {
        auto val = DatasetFolder::make(val_dir_);
        if (!val) return std::unexpected(val.error());
        val_ = std::move(*val);
    }
    return {};
}

// Captions end in ".txt", so only an image with that ending can clash with one, such as an image
// "cat.txt" and the caption of "cat.png".
bool ItemExporter::needs_own_step(const curator::JobItem& item) const {
    return wants_full_size(item) || (req_.write_captions() && item.local_path.native().ends_with(".txt"));
}

// Records nothing but the duplicate count; hash and name are taken in copy. Admitting a second
// item before the first is copied would let a near-duplicate pair through.
std::optional<ItemPlace> ItemExporter::admit(const curator::JobItem& item) {
    ItemPlace place;
    // An item without a usable hash skips the near-duplicate test and is judged by its name alone.
    place.hash = item.phash ? curator::parse_phash(*item.phash) : std::nullopt;
    if (place.hash && near_any(*place.hash, accepted_hashes_, req_.dedup_bits)) {
        ++image_counts_.deduped;
        return std::nullopt;
    }
    place.file = export_image_name(item.local_path);
    // Writing the same name again would replace the earlier image while its record stayed. The
    // names are shared by both sides of the split.
    if (used_names_.contains(place.file)) {
        ++image_counts_.deduped;
        return std::nullopt;
    }
    place.val = is_validation_item(item.item.id, req_.val_frac);
    return place;
}

std::optional<CopiedItem> ItemExporter::copy(const curator::JobItem& item, ItemPlace place,
                                             const std::optional<std::string>& full_bytes) {
    const DatasetFolder& folder = folder_of(place);
    // A failed full-size write is not counted as a failure: the cached file is then tried under
    // the same name.
    const bool upgraded = full_bytes && folder.write_in(place.file, *full_bytes).has_value();
    if (!upgraded) {
        auto copied = folder.copy_in(cache_dir_, item.local_path, place.file);
        if (!copied) {
            const std::string& error = copied.error().error;
            // A failure at the write means the dataset is incomplete, so it also counts as
            // unwritten; a failure at the source only skips the item.
            if (!copied.error().at_source) {
                ++image_write_failures_;
                if (first_copy_failure_.empty()) first_copy_failure_ = base::lossy_utf8(place.file) + ": " + error;
            }
            log::warn(log_target, "export copy failed - item skipped",
                      {log::display("error", error),
                       log::display("src", base::lossy_utf8(item.local_path.native()))});
            ++image_counts_.copy_failures;
            return std::nullopt;
        }
    }
    // Taken only now: a failed copy must not shut out its near-duplicate or
    // another image of the same name.
    if (place.hash) accepted_hashes_.push_back(*place.hash);
    // Must come before the place is moved into the result below.
    used_names_.insert(place.file);
    // A cached file that is no thumbnail counts as full size without an upgrade.
    const bool full = upgraded || !item.is_thumbnail;
    if (upgraded) ++image_counts_.full_res_upgraded;
    if (!full) ++image_counts_.thumbnail_fallbacks;
    // Holds a pointer to the caller's item, which must stay alive and in place until describe has
    // run.
    return CopiedItem{&item, std::move(place), full};
}

std::vector<CopiedItem> ItemExporter::copy_all(std::span<const curator::JobItem> items) {
    std::vector<CopiedItem> out;
    out.reserve(items.size());
    // Strictly one after the other, so each admission sees the copies made before it. Skipped and
    // failed items leave no gap in the result, which keeps item order.
    for (const curator::JobItem& item : items) {
        auto place = admit(item);
        if (!place) continue;
        if (auto copied = copy(item, std::move(*place), std::nullopt)) out.push_back(std::move(*copied));
    }
    return out;
}

void ItemExporter::describe(std::span<const CopiedItem> copied) {
    for (const CopiedItem& c : copied) {
        const curator::JobItem& item = *c.item;
        // A caption that cannot be written leaves the image without one.
        if (req_.write_captions()) {
            const std::string caption = caption_file_name(c.place.file);
            // Goes to the same side of the split as its image. A failure is only counted, and the
            // record below is still written.
            auto wrote = folder_of(c.place).write_in(caption, caption_text(req_.trigger, item.item.tags));
            if (!wrote) {
                ++caption_failures_;
                if (first_caption_failure_.empty()) first_caption_failure_ = base::lossy_utf8(caption) + ": " + wrote.error();
            }
        }
        metadata_ += export_record_json(item, c.place.file, c.place.val ? "val" : "train",
                                        c.full ? "full" : "thumbnail");
        metadata_ += '\n';
        ++count_;
        if (c.place.val) ++val_count_;
    }
}

// An image failure is reported ahead of a caption failure, even one that happened earlier; the
// text is empty when neither occurred.
std::string ItemExporter::first_failure() const {
    return first_copy_failure_.empty() ? first_caption_failure_ : first_copy_failure_;
}

// Stops at the first error, so the validation folder is not synced when the training folder fails.
std::expected<void, std::string> ItemExporter::sync() const {
    if (auto done = train_->sync(); !done) return done;
    if (val_)
        if (auto done = val_->sync(); !done) return done;
    return {};
}

// An item counts only once it has been described, so a call between the two stages can show fewer
// items than were copied.
ExportCounters ItemExporter::counters() const {
    ExportCounters c = image_counts_;
    c.count = count_;
    c.val_count = val_count_;
    return c;
}

}  // namespace gf::handlers
