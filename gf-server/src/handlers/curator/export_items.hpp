#pragma once
// The images of one export, item by item in export order: near-duplicate and
// file-name tests, the train/validation split, the image and caption files
// and the metadata records. Blocking file work: called on the blocking pool,
// one call at a time.
#include "curator/pipeline/job.hpp"
#include "handlers/curator/export_copy.hpp"
#include "handlers/curator/export_files.hpp"
#include "handlers/curator/export_request.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <unordered_set>
#include <span>
#include <string>
#include <vector>

namespace gf::handlers {

// Where an admitted item goes.
struct ItemPlace {
    std::string file;
    bool val = false;
    std::optional<std::uint64_t> hash;
};

// An item whose image is in the dataset.
struct CopiedItem {
    const curator::JobItem* item = nullptr;
    ItemPlace place;
    bool full = true;  // the written image is full size
};

// Two stages, each called one call at a time, in item order: the images
// (admission needs to know which copies succeeded), then the captions and
// records of the copied ones. The stages share nothing but the open folders,
// so a stretch's captions may be written while the next stretch is copied.
class ItemExporter {
public:
    ItemExporter(const ExportRequest& req, std::filesystem::path cache_dir, std::filesystem::path train_dir,
                 std::filesystem::path val_dir)
        : req_(req), cache_dir_(std::move(cache_dir)), train_dir_(std::move(train_dir)), val_dir_(std::move(val_dir)) {}

    // Creates and opens the training folder (and the validation folder when
    // there is a split); the error text is the operating system's.
    std::expected<void, std::string> open_folders();

    // Only a thumbnail asked up in full size needs a fetch first.
    bool wants_full_size(const curator::JobItem& item) const { return req_.full_res && item.is_thumbnail; }
    // An item to copy only once every caption before it is written: it
    // needs a fetch, or its image may share a name with a caption (the
    // later of the two files must win, as in item order).
    bool needs_own_step(const curator::JobItem& item) const;

    // Images stage. Steps before any file work; none when the item is a
    // near-duplicate or repeats a file name of an item already exported
    // (counted).
    std::optional<ItemPlace> admit(const curator::JobItem& item);
    // The full-size bytes when given and writable, else a copy of the cached
    // file. A failed copy is logged, counted and takes neither hash nor name.
    std::optional<CopiedItem> copy(const curator::JobItem& item, ItemPlace place,
                                   const std::optional<std::string>& full_bytes);
    // Admission and copy for items that need no fetch.
    std::vector<CopiedItem> copy_all(std::span<const curator::JobItem> items);

    // Captions and records stage.
    void describe(std::span<const CopiedItem> copied);

    ExportCounters counters() const;
    const std::string& metadata() const { return metadata_; }

    // Files of the dataset that could not be written: image copies that
    // failed at their write (not those whose cached file was missing, which
    // are only skipped) and failed captions, with the first failure's text.
    std::uint64_t unwritten() const { return image_write_failures_ + caption_failures_; }
    std::string first_failure() const;
    std::uint64_t image_write_failures() const { return image_write_failures_; }

    // Every file written so far, and the folders, on disk.
    std::expected<void, std::string> sync() const;

private:
    const ExportRequest& req_;
    std::filesystem::path cache_dir_, train_dir_, val_dir_;
    std::optional<DatasetFolder> train_, val_;
    const DatasetFolder& folder_of(const ItemPlace& p) const { return p.val ? *val_ : *train_; }
    // Images stage only.
    ExportCounters image_counts_;
    std::vector<std::uint64_t> accepted_hashes_;
    std::unordered_set<std::string> used_names_;
    std::uint64_t image_write_failures_ = 0;
    std::string first_copy_failure_;  // of a write
    // Captions and records stage only.
    std::uint64_t count_ = 0, val_count_ = 0, caption_failures_ = 0;
    std::string first_caption_failure_;
    std::string metadata_;
};

// True when some accepted hash lies within `bits` set bits of `h`.
bool near_any(std::uint64_t h, std::span<const std::uint64_t> accepted, std::uint32_t bits);

}  // namespace gf::handlers
